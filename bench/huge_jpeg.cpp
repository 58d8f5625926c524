// Writes a large JPEG a few rows at a time, so that a picture far beyond
// OpenCV's pixel cap can be made without holding it: smooth gradients and
// bands (a small file at quality 90), 4:2:0, with a restart marker every
// RESTART_ROWS rows of MCUs where that is given (libjpeg's restart_in_rows)
// and none where it is 0 or left out.
//
//   morvell_huge_jpeg OUT WIDTH HEIGHT [RESTART_ROWS]
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT [RESTART_ROWS]\n",
                 argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const int restart_rows = argc == 5 ? std::atoi(argv[4]) : 0;
  if (width <= 0 || height <= 0 || width > 65500 || height > 65500) {
    std::fprintf(stderr, "sizes from 1 to 65500\n");
    return 2;
  }
  if (restart_rows < 0 || restart_rows > 65535) {
    std::fprintf(stderr, "restart rows from 0 to 65535\n");
    return 2;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.restart_in_rows = restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    const unsigned y = c.next_scanline;
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<JSAMPLE>((x / 7 + y / 11) & 0xFF);
      row[3 * x + 1] = static_cast<JSAMPLE>(((x + y) / 29) & 0xFF);
      row[3 * x + 2] =
          static_cast<JSAMPLE>((y / 5) % 200 + ((x / 512) & 1) * 40);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(out) == 0 ? 0 : 1;
}
