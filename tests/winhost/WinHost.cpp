// A host as the library's users build theirs: compiled by a compiler in the
// platform's own mode (clang-cl), linked by lld-link through HalvexDll.lib,
// the import library, with no C run time at all. Reset is linked by its
// decorated C++ name and GetPkgFullPath by its C name, so one run proves the
// import library, the names and the calling convention together; the stack
// is kept aligned to 4 bytes only, as that compiler does.
//
//   WinHost.exe ID...
//
// Calls Reset once, then prints one line per id: "<id> <path>" where the
// library answered 1, "<id> not found" where it answered 0. Exit code 0 when
// every id answered, 1 when some did not, 2 on a bad argument or an answer
// of 0 that wrote into the buffer.

// The two exports exactly as a host's own source declares them.
void Reset();
extern "C" int GetPkgFullPath(unsigned int pkgId, char* buf, unsigned int bufLen);

// The little of kernel32 a host without a C run time needs.
extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long nStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* pBuffer, unsigned long nBytes,
                                              unsigned long* pnWritten, void* pOverlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int nExitCode);
}

namespace {
const unsigned long STD_OUTPUT = static_cast<unsigned long>(-11);
const unsigned int BUFFER_SIZE = 260;
const char MARKER = '\x5a';

class COutput {
public:
    COutput() : m_hOut(GetStdHandle(STD_OUTPUT)), m_nUsed(0) {}
    ~COutput() { Flush(); }
    void Text(const char* psz) {
        while (*psz) Char(*psz++);
    }
    void Number(unsigned int dwValue) {
        char szDigits[10];
        int n = 0;
        do {
            szDigits[n++] = char('0' + dwValue % 10);
            dwValue /= 10;
        } while (dwValue);
        while (n) Char(szDigits[--n]);
    }
    void Char(char c) {
        if (m_nUsed == sizeof(m_szBuf)) Flush();
        m_szBuf[m_nUsed++] = c;
    }
    void Flush() {
        unsigned long nWritten = 0;
        if (m_nUsed) WriteFile(m_hOut, m_szBuf, m_nUsed, &nWritten, nullptr);
        m_nUsed = 0;
    }

private:
    void* m_hOut;
    unsigned long m_nUsed;
    char m_szBuf[512];
};

// The next space-separated word of the command line; null at its end.
const char* NextWord(const char*& psz, unsigned int& nLen) {
    while (*psz == ' ' || *psz == '\t') ++psz;
    if (!*psz) return nullptr;
    const char* pszStart = psz;
    if (*psz == '"') {  // the program's own path may be quoted
        ++psz;
        while (*psz && *psz != '"') ++psz;
        if (*psz) ++psz;
    } else {
        while (*psz && *psz != ' ' && *psz != '\t') ++psz;
    }
    nLen = static_cast<unsigned int>(psz - pszStart);
    return pszStart;
}

bool ParseId(const char* psz, unsigned int nLen, unsigned int& dwId) {
    if (nLen == 0 || nLen > 10) return false;
    unsigned long long ull = 0;
    for (unsigned int i = 0; i < nLen; ++i) {
        if (psz[i] < '0' || psz[i] > '9') return false;
        ull = ull * 10 + unsigned(psz[i] - '0');
    }
    if (ull > 0xFFFFFFFFull) return false;
    dwId = static_cast<unsigned int>(ull);
    return true;
}

int Run() {
    COutput out;
    const char* pszLine = GetCommandLineA();
    unsigned int nLen = 0;
    NextWord(pszLine, nLen);  // the program itself
    Reset();
    out.Text("Reset called\r\n");
    int nExit = 0;
    int nIds = 0;
    for (const char* pszWord; (pszWord = NextWord(pszLine, nLen)) != nullptr; ++nIds) {
        unsigned int dwId = 0;
        if (!ParseId(pszWord, nLen, dwId)) {
            out.Text("WinHost: not a package id\r\n");
            return 2;
        }
        char szBuf[BUFFER_SIZE + 1];
        // Through a volatile pointer: a plain loop becomes a call of memset,
        // which only a C run time would supply.
        volatile char* pFill = szBuf;
        for (unsigned int i = 0; i <= BUFFER_SIZE; ++i) pFill[i] = MARKER;
        const int nResult = GetPkgFullPath(dwId, szBuf, BUFFER_SIZE);
        out.Number(dwId);
        if (nResult == 1) {
            szBuf[BUFFER_SIZE] = 0;
            out.Char(' ');
            out.Text(szBuf);
            out.Text("\r\n");
            continue;
        }
        out.Text(" not found\r\n");
        if (nExit == 0) nExit = 1;
        for (unsigned int i = 0; i <= BUFFER_SIZE; ++i) {
            if (szBuf[i] != MARKER) {
                out.Text("WinHost: an answer of 0 wrote into the buffer\r\n");
                return 2;
            }
        }
    }
    if (nIds == 0) {
        out.Text("usage: WinHost.exe ID...\r\n");
        return 2;
    }
    return nExit;
}
}  // namespace

extern "C" void __cdecl HostStart() { ExitProcess(static_cast<unsigned int>(Run())); }
