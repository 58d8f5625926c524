// Staging and committing a tile. A tile's two files (its picture, and its
// annotation or label where the output has one per tile) are first written
// whole under temporary names beside their places (stage_tile()), by any
// thread; the committing thread then renames them into place in list order
// (commit_tile()) and tells the pass's observers.
//
// A reader never sees a torn file, and neither file of a tile is left
// without the other: when the second of a tile's files cannot be staged or
// renamed, the first is removed. The signals that stop a run are held back
// while a tile is committed, so a stop takes effect before or after its
// renames and its lines in the records, never between; only SIGKILL (or the
// machine stopping) can land there and leave a picture without its
// annotation. Failures are OSError naming the file.
#pragma once

#include <string>

#include "driver/pass/observer.h"
#include "driver/pass/sample_work.h"
#include "host/paths.h"

namespace morvell {

// Writes the tile's files whole under temporary names, its picture's bytes
// from `jpeg`, and lets go of its label's bytes. When the second cannot be
// written the first is removed, so nothing of the tile is left.
void stage_tile_from(TileOutput& t, AtomicWrites& writes,
                     const std::string& jpeg);

// The same from the tile's own bytes, which it then lets go; a tile staged
// already is left as it is.
void stage_tile(TileOutput& t, AtomicWrites& writes);

// Removes the tile's staged files that are left, if any.
void remove_staged(TileOutput& t);

// Renames the staged tile into place: the picture, then the annotation (the
// other way round where label_first is set). When either rename fails,
// neither file is left. Then tells `observer` of the tile; when it throws
// OSError the tile's files are removed again, so that the records and the
// dataset file name exactly the tiles in place.
void commit_tile(TileOutput& t, PassObserver& observer);

}  // namespace morvell
