/*
 * Counts relay events and turns the counts into Prometheus text when asked. The event methods each
 * take one mutex, and those that know a token name raise both the overall counters and that name's
 * own set. A scrape holds the same mutex from start to end, takes a snapshot of each account and
 * adds these live figures to the stored counters. A tunnel's bytes therefore come from its record
 * while it is open and from the counters once it has ended, and the handover happens under that
 * mutex.
 */
#include "relay-server/shared/metrics.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace varnwick::relay_server {

namespace {

// Seventeen significant digits let a reader get back exactly the same double, at the price of
// longer text: 0.5 stays 0.5, but 0.1 becomes 0.10000000000000001. The longest result has 24
// characters, so the buffer always holds it.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Appends to one string in call order. The format wants the samples of a family together below its
// HELP and TYPE lines, so call family() first and finish its samples before starting the next
// family.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Label values are names from the tokens file and fixed labels: never anything to escape.
  void sample(std::string_view name, std::vector<std::pair<std::string_view, std::string_view>> labels,
              const std::string& value) {
    text_ += name;
    // Without labels the braces are left out; with two, the line reads like
    // name{token="a",direction="to_device"} 5.
    if (!labels.empty()) {
      text_ += '{';
      for (std::size_t index = 0; index < labels.size(); ++index) {
        if (index > 0) text_ += ',';
        text_ += labels[index].first;
        text_ += "=\"";
        text_ += labels[index].second;
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

void RelayMetrics::refused(Refusal refusal, const std::string& series) {
  const std::string label(refusalRow(refusal).label);
  std::lock_guard guard(mutex_);
  ++all_.refused[label];
  // A refusal without a token name counts only in the total, so the per-token refusals can add up
  // to less than the total.
  if (!series.empty()) ++series_[series].refused[label];
}

void RelayMetrics::reloaded(bool succeeded) {
  std::lock_guard guard(mutex_);
  ++(succeeded ? reloads_ : failedReloads_);
}

void RelayMetrics::tunnelOpened(const std::string& series) {
  std::lock_guard guard(mutex_);
  ++all_.opened;
  ++series_[series].opened;
}

// Buckets are kept cumulative, as the histogram format expects: a wait raises every bucket whose
// bound it does not exceed. A wait of 0.03 s raises the nine buckets from 0.05 up; one of 40 s
// raises none and shows only in the total, which serves as the +Inf bucket.
void RelayMetrics::tunnelJoined(std::chrono::steady_clock::duration waited) {
  const double seconds = std::chrono::duration<double>(waited).count();
  std::lock_guard guard(mutex_);
  for (std::size_t index = 0; index < joinBuckets.size(); ++index) {
    if (seconds <= joinBuckets[index]) ++joinCounts_[index];
  }
  ++joinTotal_;
  joinSum_ += seconds;
}

void RelayMetrics::tunnelEnded(const std::string& series, std::string_view reason, std::uint64_t toDevice,
                               std::uint64_t toClient,
                               std::optional<TokenAccount::Listing<TunnelRecord>>& listing) {
  // Under the lock a scrape holds while it adds open tunnels to ended ones, so that no scrape
  // sees the tunnel's bytes twice or not at all.
  std::lock_guard guard(mutex_);
  listing.reset();
  // The same amounts go to the total and to the token's series, so the two stay in step.
  for (Series* counts : {&all_, &series_[series]}) {
    counts->toDevice += toDevice;
    counts->toClient += toClient;
    ++counts->ended[std::string(reason)];
  }
}

std::string RelayMetrics::render(const TokenAccounts& accounts) {
  std::lock_guard guard(mutex_);
  // Live figures, built afresh for each scrape and never stored, so nothing has to be counted down
  // here when an agent or a tunnel goes.
  struct Now {
    std::uint64_t agents = 0;
    std::uint64_t tunnels = 0;
    std::uint64_t toDevice = 0;  // of open tunnels
    std::uint64_t toClient = 0;
  };
  Now total;
  std::map<std::string, Now, std::less<>> perSeries;
  for (const auto& account : accounts.all()) {
    const auto snapshot = account->snapshot();
    // Accounts that report the same series name add up in one entry.
    Now& now = perSeries[snapshot.series];
    for (Now* counts : {&total, &now}) {
      counts->agents += snapshot.agents.size();
      counts->tunnels += snapshot.tunnels.size();
      for (const auto& tunnel : snapshot.tunnels) {
        counts->toDevice += tunnel.toDevice;
        counts->toClient += tunnel.toClient;
      }
    }
  }
  // Series of tokens that ended still show their counters.
  for (const auto& [name, counts] : series_) perSeries[name];

  Exposition out;
  // Writes one sample for each known series, giving `value` both its live figures and its stored
  // counters. The lookup uses find, so a scrape adds no entry to series_; a token without any
  // counted event gets the all-zero `none`.
  const auto perToken = [&](std::string_view name, const auto& value) {
    for (const auto& [series, now] : perSeries) {
      const auto found = series_.find(series);
      static const Series none;
      out.sample(name, {{"token", series}},
                 std::to_string(value(now, found == series_.end() ? none : found->second)));
    }
  };

  out.family("varnwick_relay_agents_online", "gauge", "Agent connections with a registered device.");
  out.sample("varnwick_relay_agents_online", {}, std::to_string(total.agents));
  out.family("varnwick_relay_tunnels_open", "gauge", "Tunnels open or waiting for their device.");
  out.sample("varnwick_relay_tunnels_open", {}, std::to_string(total.tunnels));
  out.family("varnwick_relay_tunnels_opened_total", "counter", "Tunnels asked for by a client.");
  out.sample("varnwick_relay_tunnels_opened_total", {}, std::to_string(all_.opened));
  out.family("varnwick_relay_tunnels_ended_total", "counter", "Tunnels ended, by why they ended.");
  // A reason gets its line only once a tunnel has ended for it; until then it is absent, not zero.
  for (const auto& [reason, count] : all_.ended)
    out.sample("varnwick_relay_tunnels_ended_total", {{"reason", reason}}, std::to_string(count));
  out.family("varnwick_relay_bytes_total", "counter",
             "Payload bytes carried by tunnels, counted while they are open.");
  // Ended plus open: with 1000 bytes from ended tunnels and 200 from an open one this shows 1200,
  // and still does after that tunnel ends with 200. Leaving out either part would make the counter
  // fall, which Prometheus takes for a restart.
  out.sample("varnwick_relay_bytes_total", {{"direction", "to_device"}},
             std::to_string(all_.toDevice + total.toDevice));
  out.sample("varnwick_relay_bytes_total", {{"direction", "to_client"}},
             std::to_string(all_.toClient + total.toClient));
  out.family("varnwick_relay_refusals_total", "counter", "Connections and upgrades refused, by reason.");
  for (const auto& [reason, count] : all_.refused)
    out.sample("varnwick_relay_refusals_total", {{"reason", reason}}, std::to_string(count));
  out.family("varnwick_relay_handshakes_evicted_total", "counter",
             "Connections still in their handshake closed to make room for newer ones.");
  out.sample("varnwick_relay_handshakes_evicted_total", {}, std::to_string(evicted_));
  // Without a limiter set through watchGuesses both families are left out, rather than shown as
  // zero.
  if (guesses_ != nullptr) {
    out.family("varnwick_relay_addresses_locked", "gauge",
               "Client addresses (IPv6: blocks) refused for now after too many wrong tokens.");
    out.sample("varnwick_relay_addresses_locked", {}, std::to_string(guesses_->lockedNow()));
    out.family("varnwick_relay_address_locks_total", "counter", "Locks of an address for wrong tokens.");
    out.sample("varnwick_relay_address_locks_total", {}, std::to_string(guesses_->locksBegun()));
  }
  out.family("varnwick_relay_reloads_total", "counter", "Reloads of the tokens file (SIGHUP), by result.");
  out.sample("varnwick_relay_reloads_total", {{"result", "ok"}}, std::to_string(reloads_));
  out.sample("varnwick_relay_reloads_total", {{"result", "failed"}}, std::to_string(failedReloads_));
  out.family("varnwick_relay_tunnel_join_seconds", "histogram",
             "From a client's upgrade request to its device joining the tunnel.");
  for (std::size_t index = 0; index < joinBuckets.size(); ++index) {
    // The counts are cumulative already and are written as they are. The label only views the
    // string made by number(), which lives until the end of this statement; labels kept in a
    // variable would dangle.
    out.sample("varnwick_relay_tunnel_join_seconds_bucket", {{"le", number(joinBuckets[index])}},
               std::to_string(joinCounts_[index]));
  }
  // The +Inf bucket has to equal the _count sample below, so both come from joinTotal_.
  out.sample("varnwick_relay_tunnel_join_seconds_bucket", {{"le", "+Inf"}}, std::to_string(joinTotal_));
  out.sample("varnwick_relay_tunnel_join_seconds_sum", {}, number(joinSum_));
  out.sample("varnwick_relay_tunnel_join_seconds_count", {}, std::to_string(joinTotal_));

  out.family("varnwick_relay_token_agents_online", "gauge",
             "Agent connections with a registered device, per token name.");
  perToken("varnwick_relay_token_agents_online", [](const Now& now, const Series&) { return now.agents; });
  out.family("varnwick_relay_token_tunnels_open", "gauge", "Tunnels open or waiting, per token name.");
  perToken("varnwick_relay_token_tunnels_open", [](const Now& now, const Series&) { return now.tunnels; });
  out.family("varnwick_relay_token_tunnels_opened_total", "counter", "Tunnels asked for, per token name.");
  perToken("varnwick_relay_token_tunnels_opened_total",
           [](const Now&, const Series& counts) { return counts.opened; });
  out.family("varnwick_relay_token_bytes_total", "counter",
             "Payload bytes carried, counted while tunnels are open, per token name.");
  // Written out instead of using perToken, because each series needs two samples with a second
  // label for the direction.
  for (const auto& [series, now] : perSeries) {
    const auto found = series_.find(series);
    const std::uint64_t endedToDevice = found == series_.end() ? 0 : found->second.toDevice;
    const std::uint64_t endedToClient = found == series_.end() ? 0 : found->second.toClient;
    out.sample("varnwick_relay_token_bytes_total", {{"token", series}, {"direction", "to_device"}},
               std::to_string(endedToDevice + now.toDevice));
    out.sample("varnwick_relay_token_bytes_total", {{"token", series}, {"direction", "to_client"}},
               std::to_string(endedToClient + now.toClient));
  }
  out.family("varnwick_relay_token_refusals_total", "counter",
             "Upgrades of a token refused, by reason, per token name.");
  // Goes over the stored series, not perSeries, since refusals have no live part; a token without
  // refusals gets no line here.
  for (const auto& [series, counts] : series_) {
    for (const auto& [reason, count] : counts.refused)
      out.sample("varnwick_relay_token_refusals_total", {{"token", series}, {"reason", reason}},
                 std::to_string(count));
  }
  return out.take();
}

}  // namespace varnwick::relay_server
