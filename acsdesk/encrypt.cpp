#include "acsdesk/encrypt.h"

std::int64_t prime_p = 0;
std::int64_t prime_q = 0;
std::int64_t qq = 0;
std::int64_t key_o = 0;
std::int64_t key_c = 0;
rtl::TDateTime key_date = 0.0;
