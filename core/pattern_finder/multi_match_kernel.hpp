// The selection behind `match_template_multi`: from a response map, the positions of the best
// scores at or above a threshold, each at least a minimum distance from the better ones chosen
// before it. Plain C++ over a plain view; the caller releases the GIL around it. Every loop is
// bounded by the map's shape and the number of results asked for, so a map that another thread
// writes meanwhile gives some selection, never a read outside it.
#pragma once

#include "plain_view.hpp"

#include <vector>

namespace vireo::pattern_finder::multi_match {

struct Position {
    long long row, col;
};

// The positions whose scores reach `threshold`, best first (equal scores in row-major order),
// each dropped when it lies closer than `min_distance` along both axes to one chosen before
// it, until `max_results` (at least one) are chosen. A map of float32 scores is compared with a
// float32 threshold, as NumPy compares them. The map must not be empty.
std::vector<Position> select(const FloatMap &map, float threshold, long long max_results, long long min_distance);
std::vector<Position> select(const DoubleMap &map, double threshold, long long max_results, long long min_distance);

}  // namespace vireo::pattern_finder::multi_match
