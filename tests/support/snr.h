// Signal-to-noise ratio of a decode against a reference.
#pragma once

#include <cmath>
#include <limits>

namespace sig {

// Signal-to-noise ratio in dB of test against ref; +inf when they are equal.
struct SnrSum {
    double signal = 0;
    double noise = 0;
    void add(double ref, double test)
    {
        signal += ref * ref;
        noise += (ref - test) * (ref - test);
    }
    double db() const
    {
        return noise == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(signal / noise);
    }
};

}  // namespace sig
