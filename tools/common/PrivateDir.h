// A scratch directory of a tool's own, gone with the object.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

class CPrivateDir {
public:
    // A new directory of a name nobody can guess, the user's alone (mkdtemp's
    // promise, on every system). Path() is empty when none could be made.
    explicit CPrivateDir(const char* pszPrefix) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return;
        std::random_device random;
        for (int nTry = 0; nTry < 100; ++nTry) {
            char szName[64];  // the prefix, a dot and 16 hex digits
            snprintf(szName, sizeof(szName), "%s.%08x%08x", pszPrefix, unsigned(random()), unsigned(random()));
            if (fs::create_directory(base / szName, ec)) {
                m_path = base / szName;
                fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::replace, ec);
                return;
            }
            if (ec) return;
        }
    }
    ~CPrivateDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    CPrivateDir(const CPrivateDir&) = delete;
    CPrivateDir& operator=(const CPrivateDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
