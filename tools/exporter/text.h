// The exposition formats a scraper reads: the Prometheus text format
// (version 0.0.4) and OpenMetrics 1.0, written straight into one string.
#ifndef ADRSVC_EXPORTER_TEXT_H
#define ADRSVC_EXPORTER_TEXT_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace adrsvc_exporter {

using Label = std::pair<std::string_view, std::string_view>;

enum class Format { prometheus, openmetrics };

inline constexpr const char *kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char *kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Which format an Accept header asks for: OpenMetrics when it names
// application/openmetrics-text with a quality above 0, else the text format.
Format negotiate(const char *accept);

class Writer {
public:
    explicit Writer(Format format) : format_(format) {}

    // Starts a family. name is its samples' name: a counter's ends in
    // _total, an info metric's in _info (OpenMetrics names the family
    // without them). type: "gauge", "counter", "info" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    // A histogram's samples from its bucket bounds and cumulative counts.
    void histogram(std::string_view name, std::initializer_list<Label> labels, const double *bounds,
                   const std::uint64_t *counts, std::size_t buckets, std::uint64_t count,
                   double sum);

    std::string &text() { return text_; }
    // The text, ended as the format wants.
    std::string finish();

private:
    void labels(std::initializer_list<Label> labels, const Label *extra = nullptr);
    // One sample line: name and suffix, the labels (and extra), the value.
    template <class Value>
    void line(std::string_view name, std::string_view suffix, std::initializer_list<Label> labels,
              Value value, const Label *extra = nullptr);
    void escaped(std::string_view value, bool quote);
    void number(double value);
    void number(std::uint64_t value);

    Format format_;
    std::string text_;
};

}  // namespace adrsvc_exporter

#endif
