#include "device/log.hpp"

#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

namespace device {

namespace {

void configure() {
    if (const char* file = std::getenv("VELTO_LOG_CONFIG"); file != nullptr && *file != '\0') {
        try {
            log4cpp::PropertyConfigurator::configure(file);
            return;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "velto: the log configuration %s was not read (%s); warnings go to standard error\n",
                         file, error.what());
        }
    }
    log4cpp::Category& root = log4cpp::Category::getRoot();
    if (!root.getAllAppenders().empty()) return;
    auto* appender = new log4cpp::OstreamAppender("velto-stderr", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%p %c: %m%n");
    appender->setLayout(layout);
    root.setPriority(log4cpp::Priority::WARN);
    root.addAppender(appender);
}

}  // namespace

log4cpp::Category& logCategory(const std::string& name) {
    static std::once_flag once;
    std::call_once(once, configure);
    return log4cpp::Category::getInstance(name);
}

}  // namespace device
