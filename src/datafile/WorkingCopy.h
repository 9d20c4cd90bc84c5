// Working copies of list files ("right files": the list file's path followed
// by "_", in the same directory), and when each is taken afresh.
//
// A copy is made by the system from the opened list into a new file beside
// it, checked there against its trailer, and only then given the working
// copy's name (never through a link, never leaving a temporary file behind);
// a working copy that already holds the list's bytes is kept as it stands.
// All within the attempts of ListFile.h: a held or torn list is waited for,
// a damaged or missing one and a copy that cannot be written for a lasting
// reason fail at once. The copy's bytes never pass whole through memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "datafile/ListFile.h"
#include "platform/OsFile.h"

// 1: the next working copy is taken afresh. Set by ForceFreshCopies, cleared
// by a successful copy. Freshness itself is decided per data file.
extern std::atomic<int32_t> ForceCopyFlag;

// Makes the next CopyRightFile of every data file copy afresh (Reset).
void ForceFreshCopies();

// Gives back the memory that the freshness of the data files holds, for the
// module's unload while the process goes on. Afterwards every data file is
// copied afresh on its next call, as after ForceFreshCopies.
void ReleaseCopyFreshness();

std::string GetRightFilePath(const std::string& strPath);

// 1 when an attempt made a right file from a copy with a non-empty payload
// whose trailer matched (or found it holding those bytes already), 0 when
// the attempts ended without one. `list` holds what the last attempt came
// to: the right file, checked and open (FreshCopy or KeptCopy); a checked
// copy, or the checked list itself, when the right file could not be
// written; or the failure. pDecode, when given, decodes the bytes each
// check reads, in the same pass (CCheckedList::GetDecoded). Raises
// std::bad_alloc.
int TryCopyRightFile(const std::string& strRightPath, const std::string& strPath, CCheckedList& list,
                     IListDecode* pDecode = nullptr);

// The path to read: the right file, or the data file itself when no usable
// right file exists or could be made. A data file is copied afresh on its
// first call after module load and after each ForceFreshCopies; later calls
// reuse its existing right file. When this call read the data file to copy
// it, `list` holds that read (HasRead): the caller reads it rather than open
// the returned file again. A list left unread is a right file reused as it
// stands. pDecode: as TryCopyRightFile's. Raises std::bad_alloc.
std::string CopyRightFile(const std::string& strPath, CCheckedList& list, IListDecode* pDecode = nullptr);

// A fresh copy of strPath now, whatever its freshness, as CopyRightFile
// takes one: 1 when its right file now holds what the data file holds (and
// counts as fresh), 0 when the attempts ended without one: the right file is
// then as it was. `list` holds the last attempt's read. Raises
// std::bad_alloc.
int TakeFreshRightFile(const std::string& strPath, CCheckedList& list, IListDecode* pDecode = nullptr);

// Whether strPath's right file was made by this module in the current copy
// generation and still exists: what CopyRightFile would reuse.
bool HasFreshRightFile(const std::string& strPath);

// What a fresh copy of strPath would do with its right file, asked without
// writing anything: the data file is checked once (`list` holds it), and
// whatever lies at the right file's name is judged as the copy judges it
// (Keep, Replace, Absent: written; Refuse: OsGetLastError says why). A data
// file that gives no usable copy is a Refuse too, with the error of its read
// (OS_ERROR_INVALID_PARAMETER: it read, but empty or not matching its
// trailer). Raises std::bad_alloc.
EWriteCheck EvaluateRightFile(const std::string& strPath, CCheckedList& list);
