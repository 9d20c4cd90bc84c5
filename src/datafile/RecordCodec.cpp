#include "datafile/VarLengthField.h"

namespace {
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

template <class TRecord, size_t... I>
int DecodeFields(CByteReader& r, TRecord& record, std::index_sequence<I...>) {
    return (ReadFieldAt<TRecord, I>(r, record) || ...) ? -1 : 0;
}

template <class TRecord>
int DecodeRecord(CByteReader& r, TRecord& record) {
    return DecodeFields(r, record, std::make_index_sequence<FIELD_COUNT<TRecord>>{});
}

// The skip's steps: each run of fixed-size fields is one move, each byte
// field a step of its own.
struct SSkipStep {
    bool bField;
    uint32_t dwFixed;  // bytes of the run, when !bField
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
    for (const SFieldInfo& f : FIELD_INFOS<TRecord>) {
        if (f.kind == EFieldKind::Field) {
            aSteps[nStep++] = SSkipStep{true, 0};
            bInRun = false;
        } else {
            if (!bInRun) aSteps[nStep++] = SSkipStep{false, 0};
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

template <class TRecord, size_t... S>
int SkipSteps(CByteReader& r, std::index_sequence<S...>) {
    return (SkipStepAt<TRecord, S>(r) || ...) ? -1 : 0;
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

int Skip(CByteReader& r, const CPackageInfo*) { return SkipRecord<CPackageInfo>(r); }

int Skip(CByteReader& r, const CPackageExInfo*) { return SkipRecord<CPackageExInfo>(r); }
