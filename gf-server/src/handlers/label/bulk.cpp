/*
 * Sets or clears the label of a list of files in one request. The body is decoded into a BulkForm,
 * read_bulk_label resolves the label text, and the whole list goes to append_labels in a single
 * blocking call. The form checks come before that call, so a request they refuse writes nothing;
 * errors of the append itself are mapped to client or server replies by their kind.
 */
#include "handlers/label/bulk.hpp"

#include "gf/async/blocking.hpp"
#include "gf/base/white_space.hpp"
#include "gf/log/log.hpp"
#include "handlers/label/label_reply.hpp"
#include "http/extract.hpp"
#include "http/json_fields.hpp"
#include "labels/label_actions.hpp"

namespace gf::handlers {

namespace json = boost::json;
namespace jf = http::json_fields;

// The first field that fails ends the reading, so a body with several faults is answered with one
// message, files before source before label.
std::expected<BulkForm, std::string> BulkForm::from_json(const json::value& v) {
    auto o = jf::object(v, "struct BulkForm");
    if (!o) return std::unexpected(o.error());
    auto files = jf::text_list(**o, "files");
    if (!files) return std::unexpected(files.error());
    auto source = jf::optional_text(**o, "source");
    if (!source) return std::unexpected(source.error());
    auto label = jf::optional_text(**o, "label");
    if (!label) return std::unexpected(label.error());
    return BulkForm{std::move(*files), std::move(*source), std::move(*label)};
}

// Three outcomes in two layers: an error for unknown text, a result holding none to clear, a
// result holding a value to set. So " normal " sets normal and a text of blanks clears. Callers
// must test the outer layer first, since an empty inner one is a valid answer.
std::expected<std::optional<labels::LabelValue>, std::string> read_bulk_label(const std::optional<std::string>& label) {
    if (!label) return std::optional<labels::LabelValue>{};
    std::string_view trimmed = base::trim_white_space(*label);
    if (trimmed.empty()) return std::optional<labels::LabelValue>{};
    if (auto value = labels::parse_label_value(trimmed)) return value;
    // The log field's debug form is the quoting the message asks for.
    return std::unexpected("unknown label " + log::Field("label", trimmed).value +
                           "; expected petrified|partial|normal, or omit the field to clear");
}

boost::asio::awaitable<http::Response> label_bulk(const AppState& state, http::Request& req) {
    auto read = http::read_json<BulkForm>(req);
    auto form = co_await std::move(read);
    if (!form) co_return std::move(form.error());
    auto label = read_bulk_label(form->label);
    if (!label) co_return label_bad_request("BAD_LABEL", std::move(label.error()));
    // Tested after the label, so a request with a bad label and no files is answered with
    // BAD_LABEL.
    if (form->files.empty()) co_return label_bad_request("EMPTY", "files must not be empty");
    std::string source = form->source.value_or("bulk");

    // The files and the source are moved into the task; neither form->files nor source may be used
    // after this.
    auto task = async::run_blocking([store = state.labels, files = std::move(form->files), value = *label,
                                     source = std::move(source)] {
        return labels::append_labels(*store, files, value, source);
    });
    auto appended = co_await std::move(task);
    // This layer covers the task itself; what append_labels reports lies one level deeper and is
    // sorted by kind below.
    if (!appended) co_return label_server_error("JOIN", "write task failed: " + appended.error().message);
    if (!*appended) {
        const labels::LabelError& e = appended->error();
        switch (e.kind) {
            case labels::LabelErrorKind::io: co_return label_server_error("WRITE_FAILED", "write failed: " + e.message);
            // Lines with an "undo:" source mark batches undone when the file is
            // read back, so only an undo may write them.
            case labels::LabelErrorKind::reserved_source: co_return label_bad_request("BAD_SOURCE", e.message);
            case labels::LabelErrorKind::too_long: co_return label_bad_request("BAD_PARAM", e.message);
            // For this kind the message is treated as the refused file name, so it is quoted into
            // the text and not sent alone.
            case labels::LabelErrorKind::bad_file:
                co_return label_bad_request("BAD_FILE", "bad file name " + log::Field("file", e.message).value +
                                                            ": only bare file names of the image cache are accepted "
                                                            "(no \"/\", \"\\\", \":\", control characters, "
                                                            "\".\" or \"..\")");
            // A kind without a case of its own ends up here as a server error, so a new one that
            // is the client's fault needs its own case above.
            default: co_return label_server_error("JOIN", "write task failed: " + e.message);
        }
    }
    json::object body;
    body["batch"] = (*appended)->batch;
    // The count comes from the append's result, not from the length of the list in the request.
    body["count"] = (*appended)->count;
    body["ok"] = true;
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
