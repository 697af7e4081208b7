// The RSA key set of acsdesk, its key generation and the encryption of files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/clock.h"

namespace globals {

// The key set: primes p and q, modulus qq = p * q, open exponent key_o and closed exponent key_c.
// It is present when qq is greater than 0. key_date is when the stored key set was written.
extern std::int64_t prime_p;
extern std::int64_t prime_q;
extern std::int64_t qq;
extern std::int64_t key_o;
extern std::int64_t key_c;
extern rtl::TDateTime key_date;

}  // namespace globals

// base^exp mod modulus by right-to-left binary exponentiation, each product and its reduction
// computed in BigNumbers. exp <= 0 gives 1. Every remainder keeps the sign of its dividend, so a
// negative base gives the negative of the result for |base| when exp is odd. A zero modulus
// raises BigDivisionByZero("Деление на ноль").
std::int64_t mod_pow(std::int64_t base, std::int64_t exp, std::int64_t modulus);

// Fermat test with the 100 consecutive bases from a div 2 on (fewer when a is small). Over the
// range key generation uses, 20000 to 90001, it accepts exactly the primes.
bool is_prime(std::int64_t a);

// The smallest value >= x that passes is_prime.
std::int64_t next_prime(std::int64_t x);

// Makes a new key set in prime_p, prime_q, qq, key_o and key_c (key_date is left alone; nothing
// is stored). Seeds the random generator from the clock at every call. Each of p, q and e is the
// next prime from a draw of 20000 to 89999; a draw is made again until p and q differ, e divides
// neither p - 1 nor q - 1, and qq is below 2^32, so every key set decrypts what it encrypts.
void gen_keys();

// Writes the encrypted form of source to destination (created, or emptied when it exists): every
// 2-byte plain block becomes one 4-byte cipher block, block^key_c mod qq. Raises rtl::RuntimeError
// when a cipher value does not fit its 4 bytes (a modulus above 2^32 from elsewhere than gen_keys).
void encrypt_file(const std::string& source, const std::string& destination);

// Writes the decrypted form of source to destination (created, or emptied when it exists): every
// 4-byte cipher block gives back its 2-byte plain block, block^key_o mod qq.
void decrypt_file(const std::string& source, const std::string& destination);

// What a file operation tells its caller while it runs: the bytes of the source it has worked
// through so far, of how many in all. It is told before the first chunk of the file and after
// each one; answering false stops the operation there.
using FileProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

// The bytes of the source a file operation reads at a time (a multiple of 4, so that no block
// straddles two reads). Small enough that a chunk of distinct blocks takes a fraction of a second,
// so that a caller told its progress per chunk can keep its windows painted.
constexpr std::int64_t kFileChunk = std::int64_t{1} << 14;

// As encrypt_file and decrypt_file, telling progress as it goes; the destination gets the same
// bytes. Gives true when the whole file was written. When progress answers false, the operation
// stops at that chunk boundary, removes the destination and gives false. An error after the
// destination was made removes it too before it propagates; the source is never changed.
bool encrypt_file(const std::string& source, const std::string& destination, const FileProgress& progress);
bool decrypt_file(const std::string& source, const std::string& destination, const FileProgress& progress);

// Replace the file at path by its encrypted or decrypted form, made first in the scratch file
// "temp.lst" of the working folder. On any failure the file stays as it was and no scratch file
// is left; the replacement itself is atomic.
void encrypt_file_in_place(const std::string& path);
void decrypt_file_in_place(const std::string& path);
