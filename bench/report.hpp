// What every bench driver shares to write its report: numbers as the report prints them,
// Markdown tables, and the driver's own main (its options, --out FILE, the report printed and
// written, a failure turned into exit code 1).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace varnwick::bench {

// `value` with `digits` after the point: fixed(2.345, 2) → "2.35".
std::string fixed(double value, int digits = 1);
// Thousands apart: 10000 → "10,000".
std::string grouped(long value);
// printf's formatting, as a string.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A goal's line in a report's list: "- WHAT: now NOW (goal TARGET), met."
std::string goal(const std::string& what, const std::string& now, const std::string& target, bool met);

// A Markdown table: the first column a measure's name, left-aligned, the others figures,
// right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> headings);
  Table& row(std::vector<std::string> cells);
  // A measure's figures, each with `digits` after the point.
  Table& row(const std::string& measure, const std::vector<double>& figures, int digits);
  std::string markdown() const;

 private:
  std::vector<std::string> headings_;
  std::vector<std::vector<std::string>> rows_;
};

// One of a driver's own command-line options; `takesValue` ones are given the next argument.
struct Option {
  std::string flag;
  bool takesValue = false;
  std::function<void(const std::string& value)> apply;
};

// The driver's main: parses `options` and --out FILE (usage on anything else, exit 2), runs
// `measure` into the report, then prints the report and writes it to FILE. Returns what `measure`
// returned, or 1 when it threw.
// Raises this process's open-file limit to its maximum, for drivers that hold thousands of
// connections; the programs they start inherit it.
void raiseOpenFileLimit();

int driverMain(int argc, char** argv, const std::string& usage, const std::vector<Option>& options,
               const std::function<int(std::ostream& report)>& measure);

}  // namespace varnwick::bench
