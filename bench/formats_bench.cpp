// Reading and writing the annotation formats: a generated COCO dataset of
// about 100 MB read with read_coco(), YOLO label files parsed, a COCO
// dataset of a million annotations written through CocoWriter, and the
// class names of 4,000 VOC annotations, as set-up reads them, against a
// full parse of each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "annotation/clip.h"
#include "annotation/coco.h"
#include "annotation/yolo.h"
#include "host/paths.h"

namespace morvell {
namespace {

// The process id in the name keeps two runs at the same time apart. Within one process the same
// `name` gives the same path, so benchmarks that reuse a name must clean up before the next one
// starts.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("morvell-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// A COCO dataset of `images` pictures with `per_image` boxes each.
std::string coco_text(int images, int per_image) {
  std::string t = "{\"images\": [";
  // Ids count from 1, and the separator goes before each entry but the first, so no comma is left
  // before the closing bracket. Picture 1 is named train/100001.jpg.
  for (int i = 1; i <= images; ++i) {
    t += (i > 1 ? ",\n" : "\n") + std::string("{\"id\": ") + std::to_string(i) +
         ", \"file_name\": \"train/" + std::to_string(100000 + i) +
         ".jpg\", \"width\": 1920, \"height\": 1080}";
  }
  t += "],\n\"annotations\": [";
  char buffer[256];
  // Runs on across pictures, so that annotation ids are unique in the whole dataset; it also tells
  // the first annotation, which gets no comma.
  int id = 0;
  for (int i = 1; i <= images; ++i) {
    for (int k = 0; k < per_image; ++k) {
      // The moduli keep each box inside 1920x1080: x + width is at most 1799.25 + 99.75 = 1899, y
      // + height at most 999.5 + 79.125 = 1078.625. For k = 1 the box is [37.25, 53.5, 11.75,
      // 11.125].
      std::snprintf(buffer, sizeof buffer,
                    "%s{\"id\": %d, \"image_id\": %d, \"category_id\": %d, "
                    "\"bbox\": [%d.25, %d.5, %d.75, %d.125], \"area\": %d, "
                    "\"iscrowd\": 0}",
                    id > 0 ? ",\n" : "\n", id + 1, i, 1 + (k % 80),
                    (k * 37) % 1800, (k * 53) % 1000, 10 + k % 90, 10 + k % 70,
                    1234);
      t += buffer;
      ++id;
    }
  }
  t += "],\n\"categories\": [";
  for (int c = 1; c <= 80; ++c) {
    t += (c > 1 ? ", " : "") + std::string("{\"id\": ") + std::to_string(c) +
         ", \"name\": \"class" + std::to_string(c) + "\"}";
  }
  return t + "]}\n";
}

void BM_ReadCoco100MB(benchmark::State& state) {
  const std::string path = temp_path("coco.json");
  // 50,000 pictures of 15 boxes make 750,000 annotations; building and writing the text stays
  // outside the timed loop.
  const std::string text = coco_text(50000, 15);
  write_file(path, text);
  std::size_t annotations = 0;
  for (auto _ : state) {
    const auto d = read_coco(path, false);
    // Reset in each iteration, so that the counter reports one read's objects and not the sum over
    // all iterations.
    annotations = 0;
    for (const auto& im : d->images) annotations += im.objects.size();
    benchmark::DoNotOptimize(annotations);
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["annotations"] = static_cast<double>(annotations);
  std::filesystem::remove(path);
}
// A fixed count spares the library's search for one, which would call the function again and
// rewrite the file each time.
BENCHMARK(BM_ReadCoco100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadYoloLabels(benchmark::State& state) {
  std::string text;
  for (int k = 0; k < 50; ++k) {
    char line[96];
    // %06d pads to six decimals, which the widths need: 10000 must give 0.010000, not 0.10000.
    // Line k = 1 reads "1 0.100977 0.200331 0.010091 0.020047".
    std::snprintf(line, sizeof line, "%d 0.%06d 0.%06d 0.%06d 0.%06d\n", k % 80,
                  100000 + k * 977, 200000 + k * 331, 10000 + k * 91,
                  20000 + k * 47);
    text += line;
  }
  std::vector<std::string> names;
  for (int c = 0; c < 80; ++c) names.push_back("c" + std::to_string(c));
  const ClassList classes(names, "bench");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        read_yolo_labels(text, "l.txt", 1920, 1080, classes));
  }
  // An item is one label line, 50 to an iteration, so the rate is in labels per second.
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_ReadYoloLabels);

void BM_WriteCocoMillionAnnotations(benchmark::State& state) {
  const std::string path = temp_path("out.json");
  std::vector<std::string> names;
  for (int c = 0; c < 80; ++c) names.push_back("c" + std::to_string(c));
  const ClassList classes(names, "bench");
  // The same ten objects go to each of 100,000 pictures, which makes the million annotations.
  const std::vector<KeptObject> objects(10,
                                        KeptObject{3, 10, 20, 110, 220, {}});
  for (auto _ : state) {
    CocoWriter w(path, classes, CocoInfo{});
    for (int i = 0; i < 100000; ++i) {
      w.add(CocoImage{"train/" + std::to_string(i) + "-0.jpg", 640, 640,
                      "train/" + std::to_string(i), 0, 0},
            objects);
    }
    // Inside the loop, so that completing the file is timed with the adds.
    w.finish();
  }
  // Measures the file the last iteration left, so it has to come before the removal.
  state.counters["MB"] =
      static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteCocoMillionAnnotations)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A directory of `count` VOC annotations as VOC's own files are laid out,
// five objects each of 20 classes; removed with the object.
class VocAnnotations {
 public:
  // The path depends only on the process id and "voc": two objects alive at once would share a
  // directory, and the first destroyed would delete the other's files.
  explicit VocAnnotations(int count) : dir_(temp_path("voc")) {
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < count; ++i) {
      std::string xml =
          "<annotation>\n\t<folder>VOC2012</folder>\n\t<filename>" +
          std::to_string(i) +
          ".jpg</filename>\n\t<size>\n\t\t<width>500</width>\n\t\t"
          "<height>375</height>\n\t\t<depth>3</depth>\n\t</size>\n";
      for (int k = 0; k < 5; ++k) {
        // Five consecutive classes, wrapping at 20: document 3 has class1 to class5. As 7 and 20
        // share no factor, 20 documents in a row start at 20 different classes.
        xml += "\t<object>\n\t\t<name>class" +
               std::to_string((i * 7 + k) % 20) +
               "</name>\n\t\t<pose>Unspecified</pose>\n\t\t<truncated>0"
               "</truncated>\n\t\t<difficult>0</difficult>\n\t\t<bndbox>"
               "\n\t\t\t<xmin>" +
               std::to_string(10 + k) +
               "</xmin>\n\t\t\t<ymin>20</ymin>\n"
               "\t\t\t<xmax>200</xmax>\n\t\t\t<ymax>300</ymax>\n\t\t"
               "</bndbox>\n\t</object>\n";
      }
      const std::string path = dir_ + "/" + std::to_string(i) + ".xml";
      write_file(path, xml + "</annotation>\n");
      files_.push_back(path);
    }
  }
  ~VocAnnotations() { std::filesystem::remove_all(dir_); }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

void BM_VocClassNamesScan4000(benchmark::State& state) {
  const VocAnnotations voc(4000);
  for (auto _ : state) {
    // Built anew each time, so that every iteration pays for the same inserts; the 20,000 objects
    // come down to 20 names.
    std::set<std::string> names;
    for (const std::string& f : voc.files()) {
      for (std::string& n : voc_class_names(f)) names.insert(std::move(n));
    }
    benchmark::DoNotOptimize(names);
  }
  // An item here is a document, not a name.
  state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_VocClassNamesScan4000)->Unit(benchmark::kMillisecond);

// The same names from a tree and the boxes of each document.
void BM_VocClassNamesFullParse4000(benchmark::State& state) {
  // The same 4,000 documents as in the scan, so that the two times compare directly.
  const VocAnnotations voc(4000);
  for (auto _ : state) {
    std::set<std::string> names;
    for (const std::string& f : voc.files()) {
      // The document is a temporary, destroyed when this statement ends, so the loop below works
      // from the BoxSet alone.
      const BoxSet boxes(Document::parse_file(f));
      for (std::size_t k = 0; k < boxes.size(); ++k) {
        names.insert(boxes.object(k).class_name);
      }
    }
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_VocClassNamesFullParse4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvell

// Defines main(), so it must stand outside the namespaces; it runs what the BENCHMARK lines
// registered.
BENCHMARK_MAIN();
