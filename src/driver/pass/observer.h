// What the pass tells of its progress: a sample begins, each of its tiles
// is committed (its files in place), the sample ends. Whoever keeps
// something of the run listens (driver/pass/observers.h): the list and the
// manifest, a COCO output's dataset file, the run's counts, the preview
// page, the progress lines and the values the binding publishes.
//
// Events come on the thread that commits, in list order, the same for any
// number of jobs. An observer that cannot take a committed tile throws
// OSError: the commit then takes the tile's files away again, the
// observers before it that took the tile are told it is withdrawn (latest
// first), so that they keep nothing of it, the observers after it do not
// hear of it, and the pass ends with that error. An observer that cannot take a
// sample's end throws (the pass ends with that error, the observers after it
// not told). A sample that fails ends with SampleEnd::failed, and the pass then
// ends with its failure.
#pragma once

#include <cstddef>
#include <vector>

#include "driver/pass/sample_work.h"
#include "host/errors.h"

namespace morvell {

struct SampleEnd {
  const SampleWork& work;
  // The pass ends at this sample with a failure (or a stop): the tiles
  // committed before it stay.
  bool failed = false;
  // Of a failed sample, the tile whose commit failed, where one did: the
  // host held its names when its write failed.
  const TileOutput* failed_tile = nullptr;
};

class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // Sample `i` of the list begins: its tiles are committed next.
  virtual void sample_begins(std::size_t /*i*/) {}
  virtual void tile_committed(const TileOutput& /*tile*/) {}
  // The tile just committed is taken away again: a later observer refused
  // it. Only the last tile heard of is ever withdrawn.
  virtual void tile_withdrawn(const TileOutput& /*tile*/) {}
  virtual void sample_ends(const SampleEnd& /*end*/) {}
};

// Observers, each told every event in the order they were added.
class PassObservers : public PassObserver {
 public:
  void add(PassObserver& observer) { observers_.push_back(&observer); }

  void sample_begins(std::size_t i) override {
    for (PassObserver* o : observers_) o->sample_begins(i);
  }
  // An observer's refusal (OSError) is withdrawn from those before it.
  void tile_committed(const TileOutput& tile) override {
    for (std::size_t k = 0; k < observers_.size(); ++k) {
      try {
        observers_[k]->tile_committed(tile);
      } catch (const OSError&) {
        // The refusal is what the run reports: an observer that cannot
        // take the tile back ends unable to write what it keeps.
        while (k > 0) {
          try {
            observers_[--k]->tile_withdrawn(tile);
          } catch (const OSError&) {
          }
        }
        throw;
      }
    }
  }
  void tile_withdrawn(const TileOutput& tile) override {
    for (std::size_t k = observers_.size(); k > 0; --k) {
      observers_[k - 1]->tile_withdrawn(tile);
    }
  }
  void sample_ends(const SampleEnd& end) override {
    for (PassObserver* o : observers_) o->sample_ends(end);
  }

 private:
  std::vector<PassObserver*> observers_;
};

}  // namespace morvell
