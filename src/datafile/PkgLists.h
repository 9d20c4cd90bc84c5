// The three list files of a client view's data directory, in the order a
// host's load names them: each one's file name and the records it holds.
// The menu and store lists hold package records (CPackageInfo), the
// extension list extension records (CPackageExInfo).
#pragma once

#include <cstddef>
#include <cstdint>

enum class EPkgList : uint8_t { Menu, Extension, Store };

constexpr size_t PKG_LIST_COUNT = 3;
constexpr EPkgList PKG_LISTS[PKG_LIST_COUNT] = {EPkgList::Menu, EPkgList::Extension, EPkgList::Store};

// The list's place in PKG_LISTS, for tables kept per list.
constexpr size_t PkgListSlot(EPkgList list) { return size_t(list); }

// The name of the list's file in the data directory.
constexpr const char* PkgListFileName(EPkgList list) {
    return list == EPkgList::Menu ? "PkgMenuList.dat" : list == EPkgList::Extension ? "PkgMenuListEx.dat"
                                                                                    : "PkgStoreList.dat";
}

// Package records, else extension records.
constexpr bool HoldsPackageRecords(EPkgList list) { return list != EPkgList::Extension; }

static_assert(PkgListSlot(EPkgList::Menu) == 0 && PkgListSlot(EPkgList::Extension) == 1 &&
                  PkgListSlot(EPkgList::Store) == 2,
              "PKG_LISTS lists each list at its slot");
