// The one table of the families the front door reaches.
#include "core/alloc.h"
#include "front/context.h"

namespace kl::front {

// Looks up a family's adapter by format number and holds the teardown that adapters can share; a
// new family needs both a declaration and a table row here.
extern const Adapter kQcpAdapter, kMp4Adapter, kAviAdapter, kMkvAdapter, kFlvAdapter, kAsfAdapter, kRmAdapter,
    kAacAdapter, kFlacAdapter, kSubAdapter;

namespace {
const Adapter *const kAdapters[] = {&kQcpAdapter, &kMp4Adapter, &kAviAdapter, &kMkvAdapter, &kFlvAdapter,
                                    &kAsfAdapter, &kRmAdapter,  &kAacAdapter, &kFlacAdapter, &kSubAdapter};
}

const Adapter *adapter_of(int32_t format) {
    for (const Adapter *a : kAdapters)
        if (a->format == format) return a;
    return nullptr;
}

// Streams close before the file they were opened from. Resetting each state and nulling the
// pointers makes a second call harmless.
void close_family(keloff_file &f, void (*close_stream)(void *), void (*delete_file)(void *)) {
    for (StreamState &st : f.state) {
        if (st.handle && close_stream) close_stream(st.handle);
        kl::free(const_cast<keloff_idx *>(st.sync));
        st = StreamState{};
    }
    if (f.family) delete_file(f.family);
    f.family = nullptr;
    kl::free(f.family_extra);
    f.family_extra = nullptr;
}

}  // namespace kl::front
