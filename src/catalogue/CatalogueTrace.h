// An observer of one catalogue load, for tools that explain an answer: which
// list loaded, where each extension record's base record came from, what each
// key of its extension text did, and which ids the merge dropped.
//
// The loading code reports into it only when one is set; the module never
// sets one, so a host's load pays a null test per step and nothing more.
// Every report arrives on the loading thread with the catalogue's lock held:
// an observer must not call back into the catalogue, and must not raise (a
// raise would be taken for a failed load).
#pragma once

#include <cstdint>

#include "catalogue/PackageInfo.h"
#include "datafile/PkgLists.h"

enum class ETraceLoad {
    Loaded,        // read, trailer matched, decoded: the list took part
    NotOpened,     // missing or could not be opened
    ReadFailed,    // short read or trailer mismatch
    DecodeFailed,  // read whole but its records do not decode
    Failed,        // a menu or store list load that failed (its own log line says how)
    Exception,     // out of memory or a file error ended the load there
};

enum class ETraceBase {
    Catalogue,  // the catalogue's record: the menu list's, or one an earlier extension record built
    Store,      // the store list's record, same type and name
    Default,    // neither: a default record with only its id set
};

enum class ETraceStore {
    NotAsked,     // the catalogue already held the id
    NotListed,    // the store list does not hold the id
    Taken,        // same type and name
    TypeDiffers,  // the store record's PkgType is not the extension record's
    NameDiffers,  // the PkgName texts differ (letter case counts)
};

enum class ETraceKey {
    Applied,     // set the field
    NoEquals,    // a token without "=": skipped
    UnknownKey,  // a key outside 1 to 16, or without digits (it converts to 0): skipped
};

class ICatalogueTrace {
public:
    virtual ~ICatalogueTrace() = default;

    virtual void OnListLoad(EPkgList list, ETraceLoad result) = 0;

    // One extension record, in list order (dwIndex from 0), before its fields
    // are applied. pStore is the store list's record when it holds the id and
    // was asked, else null.
    virtual void OnBaseRecord(uint32_t dwIndex, const CPackageExInfo& exInfo, ETraceBase base, ETraceStore store,
                              const SPackageInfo* pStore) = 0;

    // One token of that record's extension text, in order. nKey is the
    // converted key (0 for a token without "="); pszField names the field set,
    // null when none was. The texts are not zero-terminated.
    struct SKeyToken {
        const char* pKey;
        size_t nKeyLen;
        const char* pValue;
        size_t nValueLen;
    };
    virtual void OnExtKey(uint32_t dwPkgId, const SKeyToken& token, int32_t nKey, ETraceKey result,
                          const char* pszField) = 0;

    // An id the catalogue held that the extension list does not name.
    virtual void OnPruned(uint32_t dwPkgId) = 0;
};

// The field an extension key sets, as the records name it; null outside 1 to 16.
const char* ExtKeyField(int32_t nKey);
// Whether that field takes the value as a number (else as its text).
bool ExtKeyIsNumber(int32_t nKey);
