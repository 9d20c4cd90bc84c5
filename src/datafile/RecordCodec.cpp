#include "datafile/VarLengthField.h"

#include "datafile/ListReport.h"

namespace {
// Notes, for a caller that asked (CByteReader::NoteStopsIn), the field a
// record stopped at: the field's start dwOffset, dwLeft bytes from there to
// the end. Off the decode's path: called only once a read failed.
template <class TRecord>
[[gnu::cold, gnu::noinline]] int NoteStop(const CByteReader& r, size_t nField, uint32_t dwOffset, uint32_t dwLeft) {
    SListStop* pStop = r.GetStopNote();
    if (!pStop) return -1;
    const SFieldInfo& f = FIELD_INFOS<TRecord>[nField];
    pStop->pszField = f.pszName;
    pStop->kind = f.kind;
    pStop->dwOffset = dwOffset;
    pStop->why = EListStop::FieldCut;
    pStop->dwNeed = f.dwFileSize;
    pStop->dwLeft = dwLeft;
    uint32_t dwLength = 0;
    if (f.kind == EFieldKind::Field && r.PeekU32At(dwOffset, dwLength) == 0) {  // the word read, its bytes not there
        pStop->why = EListStop::FieldLength;
        pStop->dwNeed = dwLength;
        pStop->dwLeft = dwLeft - FILE_NUMBER_SIZE;
    }
    return -1;
}

// Decode and skip walk the record's field table at compile time: each
// field's read is inlined with its member and size as constants, as a
// hand-written sequence of reads would be, and the first that fails ends the
// record. A plain function per field rather than AnyField's lambda: through
// the lambda GCC stopped inlining the reads, and the load's hot path made
// a call per number.
template <class TRecord, size_t I>
int ReadFieldAt(CByteReader& r, TRecord& record) {
    constexpr auto f = DescAt<TRecord, I>();
    auto& member = record.*f.pMember;
    if constexpr (f.kind == EFieldKind::Number) {
        return r.ReadU32(member);
    } else if constexpr (f.kind == EFieldKind::Byte) {
        uint8_t b = 0;
        if (r.ReadU8(b) != 0) return -1;
        member = int8_t(b);
        return 0;
    } else if constexpr (f.kind == EFieldKind::Text) {
        return r.ReadBytes(member, f.dwFileSize);
    } else {
        return r.ReadField(member);
    }
}

// A read that fails leaves the cursor at its field's start.
template <class TRecord, size_t... I>
int DecodeFields(CByteReader& r, TRecord& record, std::index_sequence<I...>) {
    size_t nFailed = 0;
    if (((ReadFieldAt<TRecord, I>(r, record) != 0 && (nFailed = I, true)) || ...))
        return NoteStop<TRecord>(r, nFailed, r.GetOffset(), r.GetRemaining());
    return 0;
}

template <class TRecord>
int DecodeRecord(CByteReader& r, TRecord& record) {
    return DecodeFields(r, record, std::make_index_sequence<FIELD_COUNT<TRecord>>{});
}

// Field I moved past: the read its decode makes, building nothing.
template <class TRecord, size_t I>
int PassFieldAt(CByteReader& r) {
    constexpr auto f = DescAt<TRecord, I>();
    if constexpr (f.kind == EFieldKind::Field)
        return r.SkipField();
    else
        return r.Skip(f.dwFileSize);
}

template <class TRecord, size_t... I>
int DecodeSomeFields(CByteReader& r, TRecord& record, uint64_t qwFields, std::index_sequence<I...>) {
    static_assert(sizeof...(I) <= 64, "a field's bit in 64");
    size_t nFailed = 0;
    if ((((qwFields >> I & 1 ? ReadFieldAt<TRecord, I>(r, record) : PassFieldAt<TRecord, I>(r)) != 0 &&
          (nFailed = I, true)) ||
         ...))
        return NoteStop<TRecord>(r, nFailed, r.GetOffset(), r.GetRemaining());
    return 0;
}

// The skip's steps: each run of fixed-size fields is one move, each byte
// field a step of its own.
struct SSkipStep {
    bool bField;
    uint32_t dwFixed;  // bytes of the run, when !bField
    uint32_t dwFirst;  // the index of its (first) field
};

template <class TRecord>
constexpr size_t SkipStepCount() {
    size_t nSteps = 0;
    bool bInRun = false;
    for (const SFieldInfo& f : FIELD_INFOS<TRecord>) {
        const bool bField = f.kind == EFieldKind::Field;
        if (bField || !bInRun) ++nSteps;
        bInRun = !bField;
    }
    return nSteps;
}

template <class TRecord>
constexpr std::array<SSkipStep, SkipStepCount<TRecord>()> MakeSkipSteps() {
    std::array<SSkipStep, SkipStepCount<TRecord>()> aSteps{};
    size_t nStep = 0;
    bool bInRun = false;
    for (uint32_t i = 0; i < FIELD_COUNT<TRecord>; ++i) {
        const SFieldInfo& f = FIELD_INFOS<TRecord>[i];
        if (f.kind == EFieldKind::Field) {
            aSteps[nStep++] = SSkipStep{true, 0, i};
            bInRun = false;
        } else {
            if (!bInRun) aSteps[nStep++] = SSkipStep{false, 0, i};
            aSteps[nStep - 1].dwFixed += f.dwFileSize;
            bInRun = true;
        }
    }
    return aSteps;
}

template <class TRecord>
inline constexpr auto SKIP_STEPS = MakeSkipSteps<TRecord>();

// The same checks as DecodeRecord, in the same order, a run of fixed fields
// checked at once: it fails exactly where the decode would.
template <class TRecord, size_t S>
int SkipStepAt(CByteReader& r) {
    constexpr SSkipStep step = SKIP_STEPS<TRecord>[S];
    if constexpr (step.bField)
        return r.SkipField();
    else
        return r.Skip(step.dwFixed);
}

// The field of a failed step that the decode would have stopped at: the
// first of its run that does not fit in what remains.
template <class TRecord>
[[gnu::cold, gnu::noinline]] int NoteStepStop(const CByteReader& r, size_t nStep) {
    if (!r.GetStopNote()) return -1;
    const SSkipStep& step = SKIP_STEPS<TRecord>[nStep];
    uint32_t dwInRun = 0;
    size_t nField = step.dwFirst;
    if (!step.bField) {
        while (FIELD_INFOS<TRecord>[nField].dwFileSize <= r.GetRemaining() - dwInRun)
            dwInRun += FIELD_INFOS<TRecord>[nField++].dwFileSize;
    }
    return NoteStop<TRecord>(r, nField, r.GetOffset() + dwInRun, r.GetRemaining() - dwInRun);
}

// A step that fails leaves the cursor at its start.
template <class TRecord, size_t... S>
int SkipSteps(CByteReader& r, std::index_sequence<S...>) {
    size_t nFailed = 0;
    if (((SkipStepAt<TRecord, S>(r) != 0 && (nFailed = S, true)) || ...)) return NoteStepStop<TRecord>(r, nFailed);
    return 0;
}

template <class TRecord>
int SkipRecord(CByteReader& r) {
    return SkipSteps<TRecord>(r, std::make_index_sequence<SKIP_STEPS<TRecord>.size()>{});
}

// The package record skips as one fixed run, four byte fields, one run.
static_assert(SKIP_STEPS<CPackageInfo>.size() == 6 && SKIP_STEPS<CPackageInfo>[0].dwFixed == 273 &&
              SKIP_STEPS<CPackageInfo>[5].dwFixed == 5 * FILE_NUMBER_SIZE);
}  // namespace

int Decode(CByteReader& r, CPackageInfo& info) { return DecodeRecord(r, info); }

int Decode(CByteReader& r, CPackageExInfo& exInfo) { return DecodeRecord(r, exInfo); }

int DecodeSome(CByteReader& r, CPackageInfo& info, uint64_t qwFields) {
    return DecodeSomeFields(r, info, qwFields, std::make_index_sequence<FIELD_COUNT<CPackageInfo>>{});
}

int Skip(CByteReader& r, const CPackageInfo*) { return SkipRecord<CPackageInfo>(r); }

int Skip(CByteReader& r, const CPackageExInfo*) { return SkipRecord<CPackageExInfo>(r); }

void ReportCountStop(CListWindow& win, EListStop why, uint32_t dwCount, uint32_t dwMinSize, CListReporter& reporter) {
    SListStop stop;
    stop.why = why;
    stop.dwCount = dwCount;
    stop.dwLeft = win.Remaining();
    if (why == EListStop::CountCut) {
        stop.dwOffset = win.PayloadOffset(win.Reader().GetOffset());
        stop.dwNeed = FILE_NUMBER_SIZE;
    } else {  // read: the rest is after it
        stop.dwOffset = win.PayloadOffset(win.Reader().GetOffset()) - FILE_NUMBER_SIZE;
        stop.dwNeed = dwMinSize;
    }
    reporter.Stopped(stop);
}
