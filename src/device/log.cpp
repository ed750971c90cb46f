#include "device/log.hpp"

#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace device {

namespace {

// What a configuration file may change of a category.
struct CategoryState {
    log4cpp::Priority::Value priority;
    bool additive;
    log4cpp::AppenderSet appenders;
};
using Categories = std::map<log4cpp::Category*, CategoryState>;

// The root category included, which log4cpp makes on first use.
Categories currentCategories() {
    log4cpp::Category::getRoot();
    Categories states;
    const std::unique_ptr<std::vector<log4cpp::Category*>> all(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* category : *all)
        states.emplace(category,
                       CategoryState{category->getPriority(), category->getAdditivity(), category->getAllAppenders()});
    return states;
}

// Undoes what a file that failed part way set up. The appenders it made belong to
// log4cpp's own registry: taking them off a category does not delete them.
void restore(const Categories& before) {
    for (const auto& [category, now] : currentCategories()) {
        const auto old = before.find(category);
        for (log4cpp::Appender* appender : now.appenders)
            if (old == before.end() || old->second.appenders.count(appender) == 0) category->removeAppender(appender);
        category->setPriority(old != before.end() ? old->second.priority : log4cpp::Priority::NOTSET);
        category->setAdditivity(old != before.end() ? old->second.additive : true);
    }
}

// Reads the configuration file; throws what makes it unusable: it cannot be read, names
// what log4cpp does not know, opens no log file it names, or gives no category an
// appender (nothing would be logged at all). Reopening an appender that opened is
// harmless.
void readConfiguration(const char* file) {
    log4cpp::PropertyConfigurator::configure(file);
    bool anyAppender = false;
    for (const auto& [category, state] : currentCategories()) {
        anyAppender = anyAppender || !state.appenders.empty();
        for (log4cpp::Appender* appender : state.appenders) {
            if (!appender->reopen())
                throw std::runtime_error("appender '" + appender->getName() + "' cannot open its output");
        }
    }
    if (!anyAppender) throw std::runtime_error("it gives no category an appender");
}

void configure() {
    if (const char* file = std::getenv("VELTO_LOG_CONFIG"); file != nullptr && *file != '\0') {
        const Categories before = currentCategories();
        try {
            readConfiguration(file);
            return;
        } catch (const std::exception& error) {
            restore(before);
            std::fprintf(stderr,
                         "velto: the log configuration %s was not used (%s); warnings and errors go to standard "
                         "error\n",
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
