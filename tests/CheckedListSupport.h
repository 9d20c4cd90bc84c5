// The bytes a checked list holds, read back from its file for a test to
// compare: the payload, and the trailer after it when asked.
#pragma once

#include <string>

#include "datafile/ListFile.h"

inline std::string CheckedBytes(CCheckedList& list, bool bTrailer = false) {
    if (!list.IsChecked()) return std::string();
    CFile& file = list.GetFile();
    file.Seek(0, CFile::begin);
    std::string strBytes(list.GetSize() + (bTrailer ? CRC_TRAILER_SIZE : 0), '\0');
    strBytes.resize(file.Read(&strBytes[0], uint32_t(strBytes.size())));
    return strBytes;
}
