// The pseudo-random generator of the run-time layer: seeded from the clock, uniform draws over a
// range. Tests replace it with a source of scripted draws.
#pragma once

#include <cstdint>

namespace rtl {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Called by randomize() with a seed taken from the clock.
  virtual void seed(std::uint64_t value) = 0;
  // A value drawn uniformly from 0 to range - 1; range is at least 1.
  virtual int next(int range) = 0;
};

// Seeds the generator from the clock.
void randomize();

// A value drawn uniformly from 0 to range - 1 (0 when range is below 1).
int random(int range);

// Replaces the generator; nullptr restores the built-in one. The source is not owned.
void set_random_source(RandomSource* source);

}  // namespace rtl
