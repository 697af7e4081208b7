// The RSA key set of acsdesk, its key generation and the encryption of files.
#pragma once

#include <cstdint>

#include "platform/rtl/clock.h"

// The key set: primes p and q, modulus qq = p * q, open exponent key_o and closed exponent key_c.
// It is present when qq is greater than 0. key_date is when the stored key set was written.
extern std::int64_t prime_p;
extern std::int64_t prime_q;
extern std::int64_t qq;
extern std::int64_t key_o;
extern std::int64_t key_c;
extern rtl::TDateTime key_date;
