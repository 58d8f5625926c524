// This thread's TurboJPEG handles (turbo_handles.h).
#include "codec/turbo_handles.h"

namespace morvell::codec {

namespace {

TjHandle& decompressor_handle() {
  // Made on the thread's first call and destroyed at its exit.
  thread_local TjHandle h(tjInitDecompress());
  return h;
}

}  // namespace

tjhandle decompressor() { return decompressor_handle().get(); }

// A handle fetched earlier is destroyed here, so call decompressor() again afterwards.
void renew_decompressor() { decompressor_handle().replace(tjInitDecompress()); }

tjhandle compressor() {
  thread_local TjHandle h(tjInitCompress());
  return h.get();
}

}  // namespace morvell::codec
