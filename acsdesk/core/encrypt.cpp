#include "acsdesk/core/encrypt.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "acsdesk/core/BigNumbers.h"
#include "platform/rtl/error.h"
#include "platform/rtl/file_stream.h"
#include "platform/rtl/random.h"
#include "platform/win32/files.h"

std::int64_t globals::prime_p = 0;
std::int64_t globals::prime_q = 0;
std::int64_t globals::qq = 0;
std::int64_t globals::key_o = 0;
std::int64_t globals::key_c = 0;
rtl::TDateTime globals::key_date = 0.0;

// The encrypted file format
// -------------------------
// The plain file is cut into 2-byte blocks from its start; block k is the little-endian value
// m = P[2k] + 256 * P[2k + 1]. Each block becomes the 4-byte little-endian cipher block
// c = m^key_c mod qq, in the same order, with no header. Decryption gives m = c^key_o mod qq back
// and writes its 2 bytes.
//
// The final lengths. The file records the oddness of the plain length in its own length:
//   - a plain file of even length L encrypts to exactly 2 * L bytes (a multiple of 4);
//   - a plain file of odd length L encrypts to 2 * L + 3 bytes: all blocks in full (the last one
//     holds the last plain byte and a 0 above it), then one mark byte (0). Such a file's length
//     leaves 1 when divided by 4.
// Decryption of an encrypted file of length N gives:
//   - N / 2 bytes when N is a multiple of 4: every block in full;
//   - otherwise N / 2 - 1 bytes (none when that is below 0): for N = 4k + 1 the k full blocks
//     less the high byte of the last; for N = 4k + 2 or 4k + 3, the k full blocks, leaving out
//     the cut group at the end. A file of odd plain length written in the older form (2 * L bytes,
//     the last block cut to its low 2 bytes) so gives back all its bytes but the last, which that
//     form did not keep.
// So every file encrypted here decrypts back byte for byte, and older files of even plain length,
// whose form is the same, still decrypt exactly.

namespace {

constexpr char kScratchFile[] = "temp.lst";
constexpr std::uint8_t kOddLengthMark = 0;
// Plain bytes per read when encrypting, cipher bytes per read when decrypting.
constexpr auto kChunk = static_cast<std::size_t>(kFileChunk);
constexpr std::int64_t kBlockLimit = std::int64_t{1} << 32;  // cipher values must be below this

// Draws of key generation: 20000 to 89999.
constexpr int kDrawRange = 70000;
constexpr int kDrawBase = 20000;

// The results of one file operation's blocks under one key set, kept so that each distinct block
// value costs one mod_pow. A plain block has only 65,536 values, and a cipher file made by this
// unit has no more distinct blocks than that; further distinct values are computed every time.
class CipherMemo {
 public:
  std::int64_t get(std::uint32_t c, std::int64_t exp, std::int64_t modulus) {
    std::size_t slot = (c * 0x9E3779B1u) >> (32 - kSlotBits);
    for (;;) {
      const std::uint64_t key = keys_[slot];
      if (key == 0) break;
      if (key == std::uint64_t{c} + 1) return values_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
    const std::int64_t m = mod_pow(c, exp, modulus);
    if (count_ < kMaxEntries) {
      keys_[slot] = std::uint64_t{c} + 1;
      values_[slot] = m;
      ++count_;
    }
    return m;
  }

 private:
  static constexpr int kSlotBits = 17;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kMaxEntries = kSlots / 2;
  std::vector<std::uint64_t> keys_ = std::vector<std::uint64_t>(kSlots, 0);  // value + 1; 0 free
  std::vector<std::int64_t> values_ = std::vector<std::int64_t>(kSlots, 0);
  std::size_t count_ = 0;
};

// Each stream operation tells progress (when given) before its first chunk and after each one,
// and stops when it answers false; it gives true when it went through the whole source.
bool encrypt_stream(rtl::FileStream& source, rtl::FileStream& destination, const FileProgress* progress) {
  const std::int64_t exp = globals::key_c;
  const std::int64_t modulus = globals::qq;
  std::vector<std::int64_t> memo(65536, -1);  // cipher value of each plain block, -1 unknown
  std::vector<std::uint8_t> in(kChunk);
  std::vector<std::uint8_t> out(2 * kChunk + 1);

  const std::int64_t length = source.size();
  std::int64_t left = length;
  if (progress && !(*progress)(0, length)) return false;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
    source.read_buffer(in.data(), n);
    left -= static_cast<std::int64_t>(n);
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 2) {
      const std::uint32_t m = in[i] | (i + 1 < n ? std::uint32_t{in[i + 1]} << 8 : 0u);
      std::int64_t c = memo[m];
      if (c < 0) {
        c = mod_pow(m, exp, modulus);
        if (c < 0 || c >= kBlockLimit) {
          throw rtl::RuntimeError(
              "Ключ не подходит для шифрования файлов: модуль больше 2^32, блок шифра не "
              "помещается в 4 байта");
        }
        memo[m] = c;
      }
      const auto v = static_cast<std::uint32_t>(c);
      out[o++] = static_cast<std::uint8_t>(v);
      out[o++] = static_cast<std::uint8_t>(v >> 8);
      out[o++] = static_cast<std::uint8_t>(v >> 16);
      out[o++] = static_cast<std::uint8_t>(v >> 24);
    }
    if (left == 0 && (length & 1) != 0) out[o++] = kOddLengthMark;
    destination.write(out.data(), o);
    if (progress && !(*progress)(length - left, length)) return false;
  }
  return true;
}

bool decrypt_stream(rtl::FileStream& source, rtl::FileStream& destination, const FileProgress* progress) {
  const std::int64_t exp = globals::key_o;
  const std::int64_t modulus = globals::qq;
  CipherMemo memo;
  std::vector<std::uint8_t> in(kChunk);
  std::vector<std::uint8_t> out(kChunk / 2);

  const std::int64_t length = source.size();
  const std::int64_t plain_length = length % 4 == 0 ? length / 2 : std::max<std::int64_t>(0, length / 2 - 1);
  std::int64_t out_left = plain_length;
  // The full blocks that give those bytes; a cut group at the end is never needed.
  const std::int64_t in_length = (plain_length + 1) / 2 * 4;
  std::int64_t in_left = in_length;
  if (progress && !(*progress)(0, in_length)) return false;
  while (in_left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(in_left, kChunk));
    source.read_buffer(in.data(), n);
    in_left -= static_cast<std::int64_t>(n);
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t c = in[i] | std::uint32_t{in[i + 1]} << 8 | std::uint32_t{in[i + 2]} << 16 |
                              std::uint32_t{in[i + 3]} << 24;
      const std::int64_t m = memo.get(c, exp, modulus);
      out[o++] = static_cast<std::uint8_t>(m);
      out[o++] = static_cast<std::uint8_t>(m >> 8);
    }
    const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(out_left, o));
    destination.write(out.data(), keep);
    out_left -= static_cast<std::int64_t>(keep);
    if (progress && !(*progress)(in_length - in_left, in_length)) return false;
  }
  return true;
}

using StreamTransform = bool (*)(rtl::FileStream&, rtl::FileStream&, const FileProgress*);

void transform_file(const std::string& source, const std::string& destination, StreamTransform transform) {
  rtl::FileStream in(source, rtl::FileStream::Mode::open_read);
  rtl::FileStream out(destination, rtl::FileStream::Mode::create);
  transform(in, out, nullptr);
  out.close();
  in.close();
}

// As transform_file, telling progress; a stop or an error after the destination was made removes
// it, so that no partial result is left.
bool transform_file(const std::string& source, const std::string& destination, StreamTransform transform,
                    const FileProgress& progress) {
  rtl::FileStream in(source, rtl::FileStream::Mode::open_read);
  std::optional<rtl::FileStream> out;
  out.emplace(destination, rtl::FileStream::Mode::create);
  try {
    if (transform(in, *out, progress ? &progress : nullptr)) {
      out->close();
      in.close();
      return true;
    }
  } catch (...) {
    out.reset();
    try {
      win32::delete_file(destination);
    } catch (const rtl::RuntimeError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  out.reset();
  win32::delete_file(destination);
  return false;
}

// Makes the new form of path in the scratch file, flushes it to disk and then renames it over
// path in one step. The source is opened before the scratch file is created, so a missing file
// leaves nothing behind; after that, any failure removes the scratch file again, and path is
// untouched until the final rename.
void transform_in_place(const std::string& path, StreamTransform transform) {
  rtl::FileStream in(path, rtl::FileStream::Mode::open_read);
  std::optional<rtl::FileStream> out;
  // The scratch file holds the plain text of the file being encrypted or decrypted: its owner's only.
  out.emplace(kScratchFile, rtl::FileStream::Mode::create_private);
  try {
    transform(in, *out, nullptr);
    out->flush();
    out->close();
    in.close();
    win32::replace_file(kScratchFile, path);
  } catch (...) {
    out.reset();
    try {
      win32::delete_file(kScratchFile);
    } catch (const rtl::RuntimeError&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

}  // namespace

std::int64_t mod_pow(std::int64_t base, std::int64_t exp, std::int64_t modulus) {
  if (modulus == 0) throw BigDivisionByZero("Деление на ноль");
  const TBigNumber m = BigFromInt64(modulus);
  TBigNumber r = BigOne;
  // The 64-bit remainder has the sign of base; by -1 it is 0 (computed apart, since the most
  // negative value divided by -1 does not fit).
  TBigNumber b = BigFromInt64(modulus == -1 ? 0 : base % modulus);
  if (exp > 0) {
    // The mask runs over the exponent's bits only, so the loop ends for every exponent up to the
    // largest 64-bit value. The square after the highest bit is never used and is not computed.
    const auto e = static_cast<std::uint64_t>(exp);
    for (std::uint64_t mask = 1; mask != 0 && mask <= e; mask <<= 1) {
      if ((e & mask) != 0) r = BigMod(BigMul(r, b), m);
      if ((mask << 1) <= e) b = BigMod(BigMul(b, b), m);
    }
  }
  return BigToInt64(r);
}

bool is_prime(std::int64_t a) {
  const std::int64_t half = a / 2;
  for (std::int64_t i = half; i < half + 100 && i < a; ++i) {
    if (mod_pow(i, a - 1, a) != 1) return false;
  }
  return true;
}

std::int64_t next_prime(std::int64_t x) {
  while (!is_prime(x)) ++x;
  return x;
}

void gen_keys() {
  rtl::randomize();
  std::int64_t p = 0;
  std::int64_t q = 0;
  std::int64_t e = 0;
  // A key set decrypts what it encrypts only when p and q differ (else (p - 1)(q - 1) is not the
  // totient), when e shares no factor with (p - 1)(q - 1) (else no d exists and the search below
  // never ends; e is prime, so it must divide neither p - 1 nor q - 1), and when every cipher
  // value fits its 4-byte block, that is qq below 2^32. Other draws are made again.
  for (;;) {
    p = next_prime(rtl::random(kDrawRange) + kDrawBase);
    q = next_prime(rtl::random(kDrawRange) + kDrawBase);
    e = next_prime(rtl::random(kDrawRange) + kDrawBase);
    if (p != q && p * q < kBlockLimit && (p - 1) % e != 0 && (q - 1) % e != 0) break;
  }
  const std::int64_t n = p * q;
  const std::int64_t phi = (p - 1) * (q - 1);
  // The smallest m with m * phi + 1 divisible by e gives the smallest positive inverse of e; it
  // is found before m reaches e, so the products stay far below 2^63.
  std::int64_t d = 0;
  for (std::int64_t m = 1;; ++m) {
    if ((m * phi + 1) % e == 0) {
      d = (m * phi + 1) / e;
      break;
    }
  }
  globals::prime_p = p;
  globals::prime_q = q;
  globals::qq = n;
  globals::key_o = e;
  globals::key_c = d;
}

void encrypt_file(const std::string& source, const std::string& destination) {
  transform_file(source, destination, encrypt_stream);
}

void decrypt_file(const std::string& source, const std::string& destination) {
  transform_file(source, destination, decrypt_stream);
}

bool encrypt_file(const std::string& source, const std::string& destination, const FileProgress& progress) {
  return transform_file(source, destination, encrypt_stream, progress);
}

bool decrypt_file(const std::string& source, const std::string& destination, const FileProgress& progress) {
  return transform_file(source, destination, decrypt_stream, progress);
}

void encrypt_file_in_place(const std::string& path) { transform_in_place(path, encrypt_stream); }

void decrypt_file_in_place(const std::string& path) { transform_in_place(path, decrypt_stream); }
