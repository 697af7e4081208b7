// Speed of the RSA unit: mod_pow with the closed and the open exponent of a key set, and the
// round trip (encrypt_file, then decrypt_file) of a 1 MiB text file and of a 1 MiB random file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "acsdesk/core/encrypt.h"

namespace fs = std::filesystem;

namespace {

// A key set as gen_keys makes it, with a 32-bit closed and a 17-bit open exponent.
void use_keys() {
  globals::prime_p = 47017;
  globals::prime_q = 52009;
  globals::qq = globals::prime_p * globals::prime_q;
  globals::key_o = 89003;
  // Smallest m with m * phi + 1 divisible by e.
  const std::int64_t phi = (globals::prime_p - 1) * (globals::prime_q - 1);
  std::int64_t m = 1;
  while ((m * phi + 1) % globals::key_o != 0) ++m;
  globals::key_c = (m * phi + 1) / globals::key_o;
}

void BM_ModPowClosed(benchmark::State& state) {
  use_keys();
  std::int64_t m = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mod_pow(m, globals::key_c, globals::qq));
    m = (m * 31 + 7) & 0xFFFF;
  }
}
BENCHMARK(BM_ModPowClosed);

void BM_ModPowOpen(benchmark::State& state) {
  use_keys();
  std::int64_t c = 12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mod_pow(c, globals::key_o, globals::qq));
    c = (c * 69069 + 1) % globals::qq;
  }
}
BENCHMARK(BM_ModPowOpen);

std::string text_content() {
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line) {
    text += "username:user" + std::to_string(line % 500) + "; role:user; last_login-" +
            std::to_string(1 + line % 28) + ".03.2024 10:" + std::to_string(10 + line % 50) + ":07;\r\n";
  }
  text.resize(1u << 20);
  return text;
}

std::string random_content() {
  std::mt19937_64 gen(1);
  std::string bytes(1u << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

void round_trip(benchmark::State& state, const std::string& content) {
  use_keys();
  char tmpl[] = "/tmp/acs_crypto_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  const std::string plain = dir / "plain", cipher = dir / "plain_e", back = dir / "plain_e_d";
  std::ofstream(plain, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  for (auto _ : state) {
    encrypt_file(plain, cipher);
    decrypt_file(cipher, back);
  }
  std::ifstream in(back, std::ios::binary);
  if (std::string(std::istreambuf_iterator<char>(in), {}) != content)
    state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(content.size()));
  fs::remove_all(dir);
}

void BM_RoundTripText1MiB(benchmark::State& state) { round_trip(state, text_content()); }
BENCHMARK(BM_RoundTripText1MiB)->Unit(benchmark::kMillisecond);

void BM_RoundTripRandom1MiB(benchmark::State& state) { round_trip(state, random_content()); }
BENCHMARK(BM_RoundTripRandom1MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
