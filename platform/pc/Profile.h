// INI profile access with the semantics of the Windows private profile
// functions, used for the station flag file on the PC.
#pragma once

#include <string>

namespace pc {

// The value of key in section as a decimal integer (optional blanks and sign,
// then digits; 0 when there are none), or defaultValue when the file, the
// section or the key is missing. Names are compared without regard to case.
long GetPrivateProfileInt(const std::string& section, const std::string& key, long defaultValue,
                          const std::string& path);

// Sets key in section to value: an existing key line is replaced in place, a
// missing key is added at the end of its section, a missing section at the
// end of the file, a missing file is created. Every line is written with
// CR LF; the file is replaced atomically. Returns false when the file could
// not be written or an existing file could not be read (it is left as it was).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace pc
