#include "text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace adrsvc_exporter {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The quality of one media range of an Accept header ("type; q=0.5").
double quality(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        std::string_view parameter = trim(parameters.substr(0, end));
        parameters = end == std::string_view::npos ? "" : parameters.substr(end + 1);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
            parameter[1] != '=')
            continue;
        parameter.remove_prefix(2);
        double q = 0;
        const auto [ptr, error] =
            std::from_chars(parameter.data(), parameter.data() + parameter.size(), q);
        return error == std::errc{} && ptr == parameter.data() + parameter.size() ? q : 0;
    }
    return 1;
}

}  // namespace

Format negotiate(const char *accept) {
    if (accept == nullptr) return Format::prometheus;
    std::string_view header(accept);
    while (!header.empty()) {
        const std::size_t end = header.find(',');
        const std::string_view range = header.substr(0, end);
        header = end == std::string_view::npos ? "" : header.substr(end + 1);
        const std::size_t semicolon = range.find(';');
        const std::string_view type = trim(range.substr(0, semicolon));
        const std::string_view parameters =
            semicolon == std::string_view::npos ? "" : range.substr(semicolon + 1);
        if (same_text(type, "application/openmetrics-text") && quality(parameters) > 0)
            return Format::openmetrics;
    }
    return Format::prometheus;
}

void Writer::family(std::string_view name, std::string_view type, std::string_view help) {
    std::string_view family = name;
    std::string_view shown_type = type;
    if (format_ == Format::openmetrics) {
        if (type == "counter" && family.ends_with("_total")) family.remove_suffix(6);
        if (type == "info" && family.ends_with("_info")) family.remove_suffix(5);
    } else if (type == "info") {
        shown_type = "gauge";
    }
    text_ += "# HELP ";
    text_ += family;
    text_ += ' ';
    escaped(help, false);
    text_ += "\n# TYPE ";
    text_ += family;
    text_ += ' ';
    text_ += shown_type;
    text_ += '\n';
}

void Writer::escaped(std::string_view value, bool quote) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
        text_.append(value.substr(from, i - from));
        text_ += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
        from = i + 1;
    }
    text_.append(value.substr(from));
}

void Writer::labels(std::initializer_list<Label> labels, const Label *extra) {
    if (labels.size() == 0 && extra == nullptr) return;
    text_ += '{';
    bool first = true;
    auto one = [&](const Label &label) {
        if (!first) text_ += ',';
        first = false;
        text_ += label.first;
        text_ += "=\"";
        escaped(label.second, true);
        text_ += '"';
    };
    for (const Label &label : labels) one(label);
    if (extra) one(*extra);
    text_ += '}';
}

void Writer::number(double value) {
    if (std::isnan(value)) {
        text_ += "NaN";
    } else if (std::isinf(value)) {
        text_ += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[32];
        const auto result = std::to_chars(buf, buf + sizeof buf, value);
        text_.append(buf, result.ptr);
    }
}

void Writer::number(std::uint64_t value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    text_.append(buf, result.ptr);
}

template <class Value>
void Writer::line(std::string_view name, std::string_view suffix,
                  std::initializer_list<Label> labels, Value value, const Label *extra) {
    text_ += name;
    text_ += suffix;
    this->labels(labels, extra);
    text_ += ' ';
    number(value);
    text_ += '\n';
}

void Writer::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    line(name, "", labels, value);
}

void Writer::sample(std::string_view name, std::initializer_list<Label> labels,
                    std::uint64_t value) {
    line(name, "", labels, value);
}

void Writer::histogram(std::string_view name, std::initializer_list<Label> labels,
                       const double *bounds, const std::uint64_t *counts, std::size_t buckets,
                       std::uint64_t count, double sum) {
    for (std::size_t i = 0; i <= buckets; ++i) {
        char le[32];
        std::string_view shown = "+Inf";
        if (i < buckets) {
            const auto result = std::to_chars(le, le + sizeof le, bounds[i]);
            shown = std::string_view(le, static_cast<std::size_t>(result.ptr - le));
        }
        const Label bound{"le", shown};
        line(name, "_bucket", labels, i < buckets ? counts[i] : count, &bound);
    }
    line(name, "_sum", labels, sum);
    line(name, "_count", labels, count);
}

std::string Writer::finish() {
    if (format_ == Format::openmetrics) text_ += "# EOF\n";
    return std::move(text_);
}

}  // namespace adrsvc_exporter
