// The one table of the families the front door reaches.
#include "front/context.h"

namespace kl::front {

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

}  // namespace kl::front
