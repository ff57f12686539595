#pragma once

#include <algorithm>
#include <vector>

// The median of a run's samples (the upper one of an even count); 0 for none. Two kinds of run
// alternated and compared by their medians: a machine that slows down or speeds up meanwhile
// weighs on both alike, and one hiccup does not move the figure.
inline double medianOf(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}
