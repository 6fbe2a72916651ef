// placeholder
#include "formats/sub/context.h"
namespace kl::subt {
Status build_sami(Ctx &) { return Status::ok; }
Status build_ssa(Ctx &) { return Status::ok; }
Status build_ttml(Ctx &) { return Status::ok; }
uint32_t transform_ssa(const uint8_t *, uint32_t, uint8_t *) { return 0; }
uint32_t transform_sami(const uint8_t *, uint32_t, uint8_t *) { return 0; }
uint32_t transform_ttml(const uint8_t *, uint32_t, uint8_t *) { return 0; }
int32_t get_head(Ctx &, uint8_t *, uint32_t *) { return SSUB_ERR_FORMAT; }
}
