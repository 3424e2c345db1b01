/*
 * Holds the rule set that decides, per domain, whether tracing is on and where it goes, plus the
 * test hooks that rewrite it. Rules come from "domain [keyword]" lines, from comma lists or from
 * streams. A trailing "*" makes a prefix rule and the keyword exclude makes an exclusion. Under
 * the mutex, create_trace_context checks exclusions, then exact rules, then prefix rules. It
 * returns either the one shared disabled context or a new enabled one.
 */
#include "common/diagnostics/tracing/trace_configuration.h"

#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/create_trace_context.h"
#include "common/diagnostics/tracing/disabled_trace_context.h"
#include "common/diagnostics/tracing/enabled_trace_context.h"
#include "common/diagnostics/tracing/testability.h"
#include "common/logging/loggers.h"

namespace common::diagnostics::tracing {

namespace details {

namespace {

constexpr const char* SELVO_TRACE_CONFIG = "ZOL_BASECALL_TRACE_CONFIG";

// A domains file is a few lines; anything larger is not one.
constexpr off_t MAX_ENV_CONFIG_SIZE = 1024 * 1024;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Maps a file keyword to its mode. Any other word, "none" included, is not a keyword and leaves
// mode untouched.
bool parse_keyword(const std::string& token, TraceMode& mode) {
    static const std::pair<const char*, TraceMode> KEYWORDS[] = {
        {"verbose_log", TraceMode::verbose_log}, {"trace_file", TraceMode::trace_file},
        {"stdout", TraceMode::stdout},           {"stderr", TraceMode::stderr},
        {"win_dbg_out", TraceMode::win_dbg_out}, {"custom", TraceMode::custom},
        {"exclude", TraceMode::exclude},
    };
    for (const auto& keyword : KEYWORDS) {
        if (token == keyword.first) {
            mode = keyword.second;
            return true;
        }
    }
    return false;
}

std::string trim_spaces(const std::string& text) {
    // Whitespace is judged by a copy of the global locale, so the characters trimmed follow
    // std::locale::global.
    const auto& locale = std::locale();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(text[begin], locale)) ++begin;
    while (end > begin && std::isspace(text[end - 1], locale)) --end;
    return text.substr(begin, end - begin);
}

// Reads the environment's domains file only when it is a regular file of a sane
// size; anything else (a FIFO, a device, a huge file) is ignored like an unreadable one.
bool read_env_config(const char* path, std::string& contents) {
    // O_NONBLOCK keeps open from blocking on a FIFO that has no writer, and fstat then refuses it
    // as not regular.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_ENV_CONFIG_SIZE) {
        ::close(fd);
        return false;
    }
    contents.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
        // The file can grow after fstat, so reading also stops once the text passes the limit.
        // What was read up to then is still returned.
        if (contents.size() > static_cast<std::size_t>(MAX_ENV_CONFIG_SIZE)) break;
    }
    ::close(fd);
    return true;
}

bool verbose_log_accepts_records() {
    // A trial record at the logger's own default level, dropped at once.
    boost::log::record trial = common::logging::verbose::get().open_record();
    // Boost.Log gives an empty record when its filters drop one, so the conversion to bool tells
    // whether the verbose logger would write at all.
    return static_cast<bool>(trial);
}

}  // namespace

TraceConfiguration& TraceConfiguration::instance() {
    // Never destroyed: threads may still decide domains while the process exits.
    static TraceConfiguration* configuration = new TraceConfiguration();
    return *configuration;
}

TraceConfiguration::TraceConfiguration() : m_disabled_context(std::make_shared<DisabledTraceContext>()) {
    // The environment's file is read while the singleton is built, so its rules are in place
    // before instance() can decide any domain.
    configure_domains_from_env_var();
}

void TraceConfiguration::configure_domains_from_env_var() {
    const char* path = std::getenv(SELVO_TRACE_CONFIG);
    if (path == nullptr) {
        return;
    }
    std::string contents;
    if (!read_env_config(path, contents)) {
        return;
    }
    std::istringstream input(contents);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (empty_locked()) {
        parse_locked(input);
    }
}

bool TraceConfiguration::empty_locked() const {
    return m_wildcard_rules.empty() && m_exact_rules.empty() && m_excluded_prefixes.empty() &&
           m_excluded_domains.empty();
}

void TraceConfiguration::clear_locked() {
    m_wildcard_rules.clear();
    m_exact_rules.clear();
    m_excluded_prefixes.clear();
    m_excluded_domains.clear();
}

void TraceConfiguration::clear_rules() {
    std::lock_guard<std::mutex> lock(m_mutex);
    clear_locked();
}

void TraceConfiguration::set_default_trace_mode(TraceMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_mode = mode;
}

void TraceConfiguration::configure_trace_domains_impl(std::istream& input) {
    std::lock_guard<std::mutex> lock(m_mutex);
    parse_locked(input);
}

bool TraceConfiguration::configure_trace_domains_if_empty(std::istream& input) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!empty_locked()) {
        return false;
    }
    parse_locked(input);
    return true;
}

void TraceConfiguration::parse_locked(std::istream& input) {
    std::string line;
    while (std::getline(input, line)) {
        line = trim_spaces(line);
        if (line.empty()) {
            continue;
        }
        std::istringstream tokens(line);
        std::vector<std::string> words;
        // Only the first two words count. Anything after the keyword is ignored, so a trailing
        // comment there needs no "#".
        for (std::string word; words.size() < 2 && tokens >> word;) {
            words.push_back(word);
        }
        if (words.empty() || words[0][0] == '#') {
            continue;
        }
        TraceMode mode = m_default_mode;
        // For example, "quorvel::Client* stderr" gives mode stderr. "quorvel::Client # on" and a
        // lone "quorvel::Client" take the default mode. The line is dropped when that default is
        // none or when the second word is not a keyword.
        if (words.size() > 1 && words[1][0] != '#') {
            if (!parse_keyword(words[1], mode)) {
                continue;
            }
        } else if (mode == TraceMode::none) {
            continue;
        }
        add_locked(words[0], mode);
    }
}

void TraceConfiguration::add_trace_domain_mode(std::string name, TraceMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    add_locked(std::move(name), mode);
}

void TraceConfiguration::add_locked(std::string name, TraceMode mode) {
    // A trailing "*" is stripped and marks a prefix rule, so "quorvel::*" matches every domain
    // that starts with "quorvel::". A lone "*" leaves the empty prefix, which matches every
    // domain.
    const bool prefix = !name.empty() && name.back() == '*';
    if (prefix) {
        name.pop_back();
    }
    // An exclusion goes into its own set and wins at lookup over a mode stored for the same name.
    // Any other mode replaces that name's earlier mode.
    if (mode == TraceMode::exclude) {
        (prefix ? m_excluded_prefixes : m_excluded_domains).insert(std::move(name));
        return;
    }
    (prefix ? m_wildcard_rules : m_exact_rules)[std::move(name)] = mode;
}

void TraceConfiguration::set_enabled_trace_domains(const std::string& list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clears every rule first. Then " a , b*,," adds exact rule "a" and prefix rule "b", both with
    // the current default mode, and skips the empty items.
    clear_locked();
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        const std::string item = trim_spaces(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start));
        if (!item.empty()) {
            add_locked(item, m_default_mode);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

std::shared_ptr<TraceContext> TraceConfiguration::create_trace_context(std::string domain) {
    TraceMode mode = TraceMode::none;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& prefix : m_excluded_prefixes) {
            if (starts_with(domain, prefix)) {
                return m_disabled_context;
            }
        }
        if (m_excluded_domains.count(domain) != 0) {
            return m_disabled_context;
        }
        const auto exact = m_exact_rules.find(domain);
        // An exact rule whose mode is none falls through to the prefix rules as if it were absent.
        if (exact != m_exact_rules.end() && exact->second != TraceMode::none) {
            mode = exact->second;
        } else {
            // High-frequency domains stop here unless an exact rule named them, so no prefix rule,
            // not even "*", turns them on.
            if (starts_with(domain, HFTRACE_PREFIX)) {
                return m_disabled_context;
            }
            // Descending order makes the first match the longest prefix. With rules "quorvel::"
            // and "quorvel::net::", the domain "quorvel::net::Client" meets "quorvel::net::"
            // first.
            for (const auto& rule : m_wildcard_rules) {
                if (starts_with(domain, rule.first)) {
                    mode = rule.second;
                    break;
                }
            }
            if (mode == TraceMode::none) {
                return m_disabled_context;
            }
        }
    }
    // Decided once: a domain disabled because the verbose log was off stays off.
    if (mode == TraceMode::verbose_log && !verbose_log_accepts_records()) {
        // Reached after the lock is released, when the verbose logger's filters refuse a trial
        // record.
        return m_disabled_context;
    }
    // Each enabled decision gets its own context, carrying a label prefix such as
    // "quorvel::Client::", while all disabled decisions share m_disabled_context.
    return std::make_shared<EnabledTraceContext>(domain + "::", mode);
}

std::shared_ptr<TraceContext> create_trace_context(std::string domain) {
    return TraceConfiguration::instance().create_trace_context(std::move(domain));
}

}  // namespace details

namespace testability {

bool environment_config_exists() {
    return std::getenv(details::SELVO_TRACE_CONFIG) != nullptr;
}

void set_default_trace_mode(TraceMode mode) {
    details::TraceConfiguration::instance().set_default_trace_mode(mode);
}

void set_enabled_trace_domains(const std::string& list) {
    details::TraceConfiguration::instance().set_enabled_trace_domains(list);
}

void configure_trace_domains(std::istream& input) {
    auto& configuration = details::TraceConfiguration::instance();
    configuration.clear_rules();
    configuration.configure_trace_domains_impl(input);
}

void configure_trace_domains(const std::string& path) {
    // An empty path changes nothing and does not even clear the current rules.
    if (path.empty()) {
        return;
    }
    auto& configuration = details::TraceConfiguration::instance();
    std::ifstream input(path);
    // A file that cannot be opened is only logged at info level. The rules are still cleared, and
    // parsing the failed stream adds none.
    if (!input.is_open()) {
        QUORVEL_LOG_INFO << "Could not read trace configuration file: " << path;
    }
    configuration.clear_rules();
    configuration.configure_trace_domains_impl(input);
}

void set_custom_trace_writer(std::function<void(const std::string&)> writer) {
    details::ActiveTraceContext::instance().set_custom_writer(std::move(writer));
    // Only the default mode changes. Rules added earlier keep their modes, and the new default
    // reaches only lines and list items added later without a keyword.
    details::TraceConfiguration::instance().set_default_trace_mode(TraceMode::custom);
}

}  // namespace testability
}  // namespace common::diagnostics::tracing
