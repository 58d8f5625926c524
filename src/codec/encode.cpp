// Encoding tiles: the facade's encode_tile() (TurboJPEG where it applies,
// else OpenCV) and the stream's libjpeg encoders (encode.h).
#include "codec/encode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "codec/raster.h"
#include "codec/turbo_handles.h"

namespace morvell {

bool encode_tile(const cv::Mat& tile, std::string* jpeg, CodecPath codec,
                 int quality) {
  if (tile.empty()) return false;
  if (codec != CodecPath::kOpenCV && tile.type() == CV_8UC3) {
    tjhandle tj = codec::compressor();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tj != nullptr &&
        tjCompress2(tj, tile.data, tile.cols, static_cast<int>(tile.step[0]),
                    tile.rows, TJPF_BGR, &out, &size, TJSAMP_420, quality,
                    TJFLAG_ACCURATEDCT) == 0) {
      jpeg->assign(reinterpret_cast<const char*>(out), size);
      tjFree(out);
      return true;
    }
    if (out != nullptr) tjFree(out);
    if (codec == CodecPath::kTurboOnly) return false;
  }
  std::vector<unsigned char> bytes;
  try {
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, quality};
    if (!cv::imencode(".jpg", tile, bytes, params)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  jpeg->assign(bytes.begin(), bytes.end());
  return true;
}

bool encode_tile_as(TileFormat format, const cv::Mat& tile, std::string* out,
                    CodecPath codec, int quality) {
  if (format == TileFormat::kJpeg) {
    return encode_tile(tile, out, codec, quality);
  }
  if (format == TileFormat::kTiff) return encode_tiff(tile, nullptr, out);
  if (tile.empty()) return false;
  std::vector<unsigned char> bytes;
  try {
    const std::vector<int> params{cv::IMWRITE_PNG_COMPRESSION, 1};
    if (!cv::imencode(".png", tile, bytes, params)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  out->assign(bytes.begin(), bytes.end());
  return true;
}

namespace codec {

void start_tile_encoder(TileEncoder* e, const TilePosition& t, std::string* out,
                        JumpingErrors* errors, const EncodeSettings& settings) {
  jpeg_compress_struct* c = &e->c;
  c->err = &errors->mgr;
  jpeg_create_compress(c);
  e->created = true;
  e->dest.out = out;
  // About a byte a pixel at this quality, but no more than the settings'
  // first bytes (4 MiB) at first: the string grows beyond, and the tiles of
  // a huge picture (held until the last is done) take what their bytes
  // need, not their pixels.
  e->dest.first_size = std::clamp<std::size_t>(
      static_cast<std::size_t>((t.x2 - t.x1) * (t.y2 - t.y1)), 4096,
      std::max<std::size_t>(4096, settings.first_bytes));
  use_string_destination(c, &e->dest);
  c->image_width = static_cast<JDIMENSION>(t.x2 - t.x1);
  c->image_height = static_cast<JDIMENSION>(t.y2 - t.y1);
  c->input_components = 3;
  c->in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, settings.quality, TRUE);
  jpeg_start_compress(c, TRUE);
}

void finish_tile_encoder(TileEncoder* e) {
  jpeg_finish_compress(&e->c);
  jpeg_destroy_compress(&e->c);
  e->created = false;
  e->finished = true;
}

}  // namespace codec

}  // namespace morvell
