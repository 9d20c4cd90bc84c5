/*
 * Keeps a catalogue's records in an array indexed by each id's rank in a sealed id set, plus a
 * counting-sort index of each place's extension-record positions. The constructor builds that
 * index and the empty places before it takes the ids. DecodeIntoRanks then reads a checked list
 * and hands each wanted record to an IRankPlacer, clearing what that decode placed if it fails or
 * raises. The store marks let a store decode be undone without touching menu records, and
 * DropExIndex frees the index once the merge is done.
 */
#include "catalogue/RankedRecords.h"

#include <memory>
#include <new>

#include "datafile/VarLengthField.h"
#include "platform/OsMemory.h"

CRankedRecords::CRankedRecords(CIdSet&& ids, const CExRecords& exRecords, std::pmr::memory_resource* pStore,
                               EKept kept) {
    const size_t nCount = ids.Size();
    IndexExRecords(ids, exRecords);
    m_vecFromStore.assign(nCount, false);
    if (nCount != 0) {
        // Checks that nCount times the place size cannot wrap size_t before the allocator
        // multiplies them.
        if (nCount > SIZE_MAX / sizeof(CStoredInfo)) throw std::bad_alloc();
        // Not from the store, which would round a block this large up to a
        // power of two.
        m_pPlaces = CLoadAllocator<CStoredInfo>().allocate(nCount);
        const CStoredInfo::allocator_type alloc(pStore);
        // The array comes from CLoadAllocator, while each place gets pStore for its own record's
        // blocks.
        for (size_t i = 0; i < nCount; ++i) ::new (static_cast<void*>(m_pPlaces + i)) CStoredInfo(std::allocator_arg, alloc, kept);
    }
    m_ids = std::move(ids);  // nothing raises from here on
    m_kept = kept;
}

CRankedRecords::~CRankedRecords() {
    if (!m_pPlaces) return;
    // A place owns nothing but its block: left, it needs no destructor.
    if (!m_bLeaveBlocks) std::destroy_n(m_pPlaces, Size());
    CLoadAllocator<CStoredInfo>().deallocate(m_pPlaces, Size());
}

void CRankedRecords::DropStoreRecords() noexcept {
    for (size_t i = 0; i < Size(); ++i) {
        if (!m_vecFromStore[i]) continue;
        m_pPlaces[i].Clear();
        m_vecFromStore[i] = false;
    }
}

void CRankedRecords::Clear() noexcept {
    for (size_t i = 0; i < Size(); ++i) m_pPlaces[i].Clear();
    m_vecFromStore.assign(Size(), false);
}

size_t CRankedRecords::GetCount() const {
    size_t n = 0;
    ForEach([&n](const CStoredInfo&) { ++n; });
    return n;
}

void CRankedRecords::IndexExRecords(const CIdSet& ids, const CExRecords& records) {
    // Counted by place, then each place's run filled in list order.
    std::vector<uint32_t, CLoadAllocator<uint32_t>> vecFrom(ids.Size() + 2, 0);
    CIdSet::CRanker ranks(ids);
    uint32_t dwId = 0;
    size_t nRank = 0;
    for (CExRecords::CReader reader(records); reader.NextId(dwId);)
        if (ranks.Find(dwId, nRank)) ++vecFrom[nRank + 2];
    for (size_t i = 2; i < vecFrom.size(); ++i) vecFrom[i] += vecFrom[i - 1];
    std::vector<uint64_t, CLoadAllocator<uint64_t>> vecAt(vecFrom.back());
    CIdSet::CRanker again(ids);
    for (CExRecords::CReader reader(records);;) {
        // Taken before NextId, so the position is the record's start, where Seek later returns.
        const uint64_t qwAt = reader.Tell();
        if (!reader.NextId(dwId)) break;
        if (again.Find(dwId, nRank)) vecAt[vecFrom[nRank + 1]++] = qwAt;
    }
    vecFrom.pop_back();  // each entry i now the start of place i's run
    m_vecExFrom.swap(vecFrom);
    m_vecExAt.swap(vecAt);
}

void CRankedRecords::DropExIndex() noexcept {
    decltype(m_vecExFrom)().swap(m_vecExFrom);
    decltype(m_vecExAt)().swap(m_vecExAt);
}

const CStoredInfo* CRankedRecords::Find(uint32_t dwId) const {
    CIdSet::CReader reader(m_ids);
    size_t nRank = 0;
    // A ranked id whose place no list filled counts as absent.
    if (!reader.Find(dwId, nRank) || !m_pPlaces[nRank].HasRecord()) return nullptr;
    return &m_pPlaces[nRank];
}

namespace {
int DecodeRanked(CListWindow& win, CRankedRecords& ranked, ERankSource source, IRankPlacer& placer) {
    uint32_t dwCount = 0;
    if (ReadRecordCount<CPackageInfo>(win, dwCount) != 0) return -1;
    CIdSet::CRanker ranks(ranked.Ids());
    // Every record is decoded into this one, only the fields its places
    // keep, and kept from it: as the map's load keeps it.
    SPackageInfo info;
    const uint64_t qwFields = KeptListFields(ranked.Kept());
    return ForEachRecord(win, dwCount, [&](CByteReader& reader, uint32_t) {
        uint32_t dwId = 0;
        // Peeked, not read, so the record is still whole for Skip or DecodeSome.
        if (reader.PeekU32(dwId) != 0) return -1;
        size_t nRank = 0;
        // A store record fills only an empty place or one an earlier store record of the id
        // filled; a repeated store id therefore keeps its last record.
        const bool bWanted = ranks.Find(dwId, nRank) &&
                             (source == ERankSource::Menu || !ranked[nRank].HasRecord() || ranked.IsFromStore(nRank));
        // An unwanted record's bytes are still checked, so a malformed one fails the decode.
        if (!bWanted) return ::Skip(reader, static_cast<const CPackageInfo*>(nullptr)) != 0 ? -1 : 0;
        if (DecodeSome(reader, info, qwFields) != 0) return -1;
        placer.Place(nRank, info, source);
        return 0;
    });
}

}  // namespace

void CRankedRecords::Undo(ERankSource source) noexcept {
    // A menu decode starts on empty places, so all are cleared; a store decode clears only
    // store-marked places, leaving menu records.
    if (source == ERankSource::Menu)
        Clear();
    else
        DropStoreRecords();
}

int DecodeIntoRanks(CListWindow& win, CRankedRecords& ranked, ERankSource source, IRankPlacer& placer) {
    try {
        if (DecodeRanked(win, ranked, source, placer) == 0) return 0;
    } catch (...) {
        // Cleared before the rethrow, so no place is left with half a decode.
        ranked.Undo(source);
        throw;
    }
    ranked.Undo(source);
    return -1;
}
