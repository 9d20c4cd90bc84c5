// The list files the load benchmarks read: shared by the in-process
// benchmarks and the fresh-process ones, so both measure the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SListFiles {
    std::string strMenu, strEx, strStore;
};

// Writes the three lists of dwRecords records each as strBase + their file
// names (strBase: a prefix, such as a directory and its backslash). Menu ids
// 0..N-1, store ids N..2N-1; the extension list names every even menu id
// and every odd store id, so half the menu is pruned and half the catalogue
// comes from the store. Empty names on failure.
SListFiles WriteBenchLists(const std::string& strBase, uint32_t dwRecords);

// This thread's CPU time, kernel time (page faults, copies) included: on a
// machine shared with other work, wall time mostly measures the others.
double ThreadCpuSeconds();

// The middle sample (the upper of the two middle ones); 0 for none.
double Median(std::vector<double> vec);

// The loads log a few lines each; they would only scatter the table.
class CQuietStdout {
public:
    CQuietStdout();
    ~CQuietStdout();
    CQuietStdout(const CQuietStdout&) = delete;
    CQuietStdout& operator=(const CQuietStdout&) = delete;

private:
    int m_fdSaved = -1;
};
