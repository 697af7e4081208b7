#include "platform/rtl/random.h"

#include <chrono>
#include <random>

#include "platform/rtl/clock.h"

namespace rtl {
namespace {

class ClockSeededSource final : public RandomSource {
 public:
  void seed(std::uint64_t value) override { engine_.seed(value); }
  int next(int range) override {
    std::uniform_int_distribution<int> dist(0, range - 1);
    return dist(engine_);
  }

 private:
  std::mt19937_64 engine_{std::random_device{}()};
};

ClockSeededSource& builtin() {
  static ClockSeededSource source;
  return source;
}

RandomSource* current = nullptr;

RandomSource& source() { return current ? *current : builtin(); }

}  // namespace

void randomize() {
  // The clock's value in milliseconds, mixed with the fine steady clock so two calls within one
  // millisecond still seed differently.
  const auto fine = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto coarse = static_cast<std::uint64_t>(now() * 86400000.0);
  source().seed(coarse ^ (fine * 0x9E3779B97F4A7C15ull));
}

int random(int range) { return range < 1 ? 0 : source().next(range); }

void set_random_source(RandomSource* source) { current = source; }

}  // namespace rtl
