// The assistant's course through one question: the checks, the plan of tools and its
// run, a local reply where one fits, else the model's reply; then the exchange is stored.
#include "ai/assistant.h"

#include <fmt/format.h>

#include "ai/assistant_text.h"
#include "ai/client.h"
#include "reports/studio_summary.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/log.h"
#include "tunnel/status_reader.h"

namespace vellano::ai::assistant {

namespace {

using History = std::vector<memory::AssistantChatMessage>;
using text::has;
using text::has_format;
using text::trimmed;

// Fills the counts and the path only; the pdf flag that keep reads is not set here.
tools::ReportMade made_of(const reports::StudioSummaryResult& r) {
  tools::ReportMade m;
  m.wedding_count = r.wedding_count;
  m.delivery_count = r.delivery_count;
  m.path = r.path;
  return m;
}

// The result refers to db and must not outlive it, while link is copied into both callbacks. An
// empty link gives a default TunnelStatus instead of a call that would throw.
tools::Sources sources_of(db::DbMutex& db, const tunnel::StatusReader& link) {
  return tools::Sources{
      db,
      [link] { return link ? link() : tunnel::TunnelStatus{}; },
      [&db, link](bool pdf, std::uint32_t months) {
        return made_of(pdf ? reports::pdf::generate_studio_summary_pdf(db, link, months)
                           : reports::generate_studio_summary_xlsx(db, link, months));
      },
  };
}

// Keeps what the local replies read of one tool's output: the first figures, the first
// activity list and the first report of the plan.
void keep(PlanResult& r, const tools::Output& out) {
  // An output of another kind is not kept here; it reaches the reply only through the text
  // run_plan renders.
  if (const auto* d = std::get_if<tools::Dashboard>(&out)) {
    if (!r.dashboard) r.dashboard = *d;
  } else if (const auto* a = std::get_if<tools::RecentActivity>(&out)) {
    if (!r.activity) r.activity = *a;
  } else if (const auto* m = std::get_if<tools::ReportMade>(&out)) {
    // The first report stays, but each later one still sets its marker: a plan with a PDF and an
    // Excel report keeps the figures of the first and the markers of both.
    if (!r.report) r.report = *m;
    // A report tool's own marker is the one file this call made.
    (m->pdf ? r.markers.pdf : r.markers.excel) = tools::marker(*m);
  }
}

PlanResult run_plan(const tools::Sources& sources, const std::vector<PlannedTool>& plan) {
  PlanResult r;
  std::vector<std::string> blocks;
  for (const auto& t : plan) {
    try {
      const tools::Output out = tools::run(sources, t.name, t.arguments);
      keep(r, out);
      blocks.push_back(fmt::format("[{}]\n{}", t.name, tools::render(out)));
    } catch (const std::exception&) {
      // A failed tool leaves no block.
    }
  }
  // The text is empty only when no tool succeeded, since each block has at least its name line.
  // ask_studio_assistant relies on that to fall back to fixed_plan.
  r.data = fmt::format("{}", fmt::join(blocks, "\n\n"));
  return r;
}

}  // namespace

std::string execute_tool(db::DbMutex& db, const tunnel::StatusReader& link, const PlannedTool& t) {
  return tools::render(tools::run(sources_of(db, link), t.name, t.arguments));
}

PlanResult run_plan(db::DbMutex& db, const tunnel::StatusReader& link, const std::vector<PlannedTool>& plan) {
  return run_plan(sources_of(db, link), plan);
}

std::string photographer_display_name(db::DbMutex& db) {
  std::string name;
  {
    auto g = db.lock();
    name = settings::store::get_setting(g.conn(), "photographer_name").value_or("");
  }
  name = trimmed(name);
  return name.empty() ? "Fotoğrafçı" : name;
}

std::string finish_reply(db::DbMutex& db, const std::string& thread_id, const std::string& message,
                         const std::string& reply) {
  try {
    memory::store_exchange(db, thread_id, message, reply);
  } catch (const std::exception& e) {
    support::log_line("Asistan sohbeti kaydedilemedi: {}", e.what());
  }
  return reply;
}

std::string ask_studio_assistant(const client::Client& ai, db::DbMutex& db, const tunnel::StatusReader& link,
                                 const std::string& raw_message, const std::optional<std::string>& raw_thread) {
  settings::AppSettings settings;
  {
    // The settings are copied out and the lock ends with this block, because the tools and the
    // model request below must run without it.
    auto g = db.lock();
    settings = client::load_ai_settings(g.conn());
  }
  if (!client::ai_is_configured(settings)) throw support::Error(kNotConfiguredText);
  const std::string message = trimmed(raw_message);
  if (message.empty()) throw support::Error("Mesaj boş olamaz");

  std::string thread;
  // A blank thread id counts as none given and leads to the active thread.
  if (raw_thread && !trimmed(*raw_thread).empty()) {
    thread = trimmed(*raw_thread);
    // An unknown thread would lose the exchange unseen: refuse before any work.
    bool exists = false;
    {
      auto g = db.lock();
      memory::ensure_tables(g.conn());
      exists = memory::thread_exists(g.conn(), thread);
    }
    if (!exists) throw support::Error(memory::kThreadNotFoundText);
  } else {
    thread = memory::ensure_active_thread(db);
  }
  // Read before this exchange is stored, so it holds earlier turns only; the new message goes to
  // the model separately.
  const History history = memory::load_chat_history(db, thread, memory::kHistoryLimit);
  const auto formats = wanted_report_formats(message, history);
  const bool activity = wants_activity_summary(message);

  const tools::Sources sources = sources_of(db, link);
  PlanResult result;
  if (!formats.empty()) {
    result = run_plan(sources, report_plan(message, history, formats));
    // A report that failed in the plan is tried once more.
    const std::uint32_t months = report_months(message, history, 4);
    // An empty marker is the sign that a wanted format failed, as keep sets it only after the tool
    // has run. With both formats wanted and only the PDF made, the first retry returns at once and
    // the second runs the Excel tool again.
    auto retry = [&](ReportFormat f, std::string& marker) {
      if (!has_format(formats, f) || !marker.empty()) return;
      const PlannedTool t = report_tool(f, months);
      try {
        const tools::Output out = tools::run(sources, t.name, t.arguments);
        // An output that is not a ReportMade throws here and is swallowed below like a failed
        // tool, leaving the marker empty.
        const auto& made = std::get<tools::ReportMade>(out);
        if (!result.report) result.report = made;
        marker = tools::marker(made);
        result.data += fmt::format("\n\n[{}]\n{}", t.name, tools::render(out));
      } catch (const std::exception&) {
      }
    };
    retry(ReportFormat::Pdf, result.markers.pdf);
    retry(ReportFormat::Excel, result.markers.excel);
  } else {
    result = run_plan(sources, keyword_plan(message));
    // Replaces the whole result, so nothing of the empty first plan is carried over.
    if (result.data.empty()) result = run_plan(sources, fixed_plan());
  }

  const std::string name = photographer_display_name(db);
  auto done = [&](const std::string& reply) {
    // Every reply leaves through here, so the stored and the returned text are the same. The
    // markers are read when this is called, after the retries have filled them.
    return finish_reply(db, thread, message, keep_only_markers(reply, result.markers));
  };
  if (!formats.empty()) {
    // Without any marker there is no local report reply, and the question goes on to the steps
    // below.
    if (auto r = try_local_report_reply(name, result, formats)) return done(*r);
  }
  // Also tried when the message did not ask for a summary but the plan gathered an activity list.
  if (activity || result.activity) {
    if (auto r = activity_summary(name, settings.workspace_preset, result, message, history)) return done(*r);
  }

  client::ChatOptions opts;
  opts.model = model_for(settings);
  opts.max_tokens = 700;
  client::ChatResponse resp;
  try {
    resp = ai.chat_completion_opts(settings, db,
                                   model_messages(name, settings.workspace_preset, message, history, result.data),
                                   std::nullopt, opts);
  } catch (const std::exception& e) {
    // Only a rate limit is answered locally. Any other error goes to the caller before done is
    // reached, so nothing is stored.
    if (client::is_rate_limited(e)) {
      support::log_line("Asistan craft rate limit — yerel cevap kullanılıyor");
      return done(fallback_local_reply(name, result));
    }
    throw;
  }
  std::string content;
  // No choices and a choice without content both leave this empty and end in the same error.
  if (!resp.choices.empty() && resp.choices.front().message.content) content = *resp.choices.front().message.content;
  if (trimmed(content).empty()) throw support::Error("AI yanıtı boş");
  std::string reply = keep_only_markers(filter_reply(content), result.markers);
  reply = trimmed(reply);
  // Here the model did answer, but filtering removed all of it; unlike a blank answer, this gives
  // the local reply instead of an error.
  if (reply.empty()) return done(fallback_local_reply(name, result));
  // Adds the markers of files made in this call that the model left out, so a finished report is
  // not lost from the reply. One it already quoted is not repeated.
  for (const std::string* m : {&result.markers.pdf, &result.markers.excel}) {
    if (!m->empty() && !has(reply, *m)) reply = fmt::format("{}\n\n{}", reply, *m);
  }
  return done(reply);
}

}  // namespace vellano::ai::assistant
