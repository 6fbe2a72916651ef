// The platform log. The library logs one message only.
#pragma once

namespace kl {

// "cannot create context\n" at informational priority with a null tag.
void log_cannot_create_context();

}  // namespace kl
