// The class lists that set-up decides before the pass (driver/setup.h),
// for inputs without --classes: a YOLO or YOLO-OBB input's data.yaml,
// classes.txt or ids; the class names of every annotation of a VOC input,
// or of every label file of a DOTA or GeoJSON input, in byte order. Private to
// src/driver. A file that cannot be read is passed over (the pass meets
// it); a YOLO id from 2^16 on is ValueError naming its label line, and a
// data.yaml or classes.txt throws as it is read.
#pragma once

#include "annotation/class_list.h"
#include "driver/layout.h"

namespace morvell {

// A YOLO or YOLO-OBB input's class list.
ClassList yolo_classes(const Layout& layout);

// A VOC input's: the class names of IN_DIR/Annotations.
ClassList voc_classes(const Layout& layout);

// A DOTA input's: the class names of IN_DIR/labelTxt.
ClassList dota_classes(const Layout& layout);

// A GeoJSON input's: the classes of IN_DIR/labels' features.
ClassList geojson_classes(const Layout& layout);

}  // namespace morvell
