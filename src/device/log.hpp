// The log categories of the device layer and of the chip families.
#pragma once

#include <log4cpp/Category.hh>

#include <string>

namespace device {

// The log4cpp category `name`. Its first use sets up logging once for the process: from
// the log4cpp configuration file that the environment variable VELTO_LOG_CONFIG names, or,
// unless the program gave the root category an appender itself, warnings and errors of
// every category on standard error.
log4cpp::Category& logCategory(const std::string& name);

}  // namespace device
