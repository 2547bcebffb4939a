// Normalisation of a camera's archive ranges (seconds since 1970).
#pragma once

#include <QMap>
#include <cstdint>

// start -> end, one entry per start.
using ArchiveRanges = QMap<int64_t, int64_t>;

// Joins overlapping or touching ranges, then closes the smallest gaps until
// at most five ranges remain.
void mergeRanges(ArchiveRanges& ranges);
