// TurboJPEG's handles: one of each kind per thread, as handles are not
// shared, and an owner for a handle of one's own. Internal to the codec.
#pragma once

#include <turbojpeg.h>

namespace morvell::codec {

// Owns a TurboJPEG handle (null where tjInit* failed) and destroys it.
class TjHandle {
 public:
  explicit TjHandle(tjhandle h) : h_(h) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h_ != nullptr) tjDestroy(h_);
  }
  tjhandle get() const { return h_; }
  void replace(tjhandle h) {
    if (h_ != nullptr) tjDestroy(h_);
    h_ = h;
  }

 private:
  tjhandle h_;
};

// This thread's decompressor, or null where it could not be made.
tjhandle decompressor();

// Replaces this thread's decompressor with a fresh one: a header that ends
// inside a scan's header leaves a handle in a state where it refuses every
// later picture.
void renew_decompressor();

// This thread's compressor, or null where it could not be made.
tjhandle compressor();

}  // namespace morvell::codec
