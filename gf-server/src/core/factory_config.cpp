/*
 * Holds the starting texts for the two settings files as string literals built into the program,
 * plus the default API address on its own. Each function returns a view of static storage, so a
 * caller can keep the view for the life of the program, and no call allocates or fails. The texts
 * carry their own instructions as # lines: a key behind a # is only shown as a choice, while a key
 * with nothing after its = sign is present but blank.
 */
#include "core/factory_config.hpp"

namespace gf::core {

// Every line ends with CR LF so that Notepad shows the files properly.
std::string_view factory_config_env() {
    // Adjacent literals are joined with nothing between them, so a line added here needs its own
    // \r\n or it runs into the next one. Windows paths need each backslash doubled: .venv\\Scripts
    // here reaches the file as .venv\Scripts.
    static constexpr std::string_view text =
        "# Gleanfold configuration.\r\n"
        "#\r\n"
        "# General settings. API keys live in .env (same folder), not here.\r\n"
        "# Edit in the app (Settings) or any text editor, then restart the app.\r\n"
        "# Settings > Restore defaults brings back this factory version.\r\n"
        "# Relative paths below are relative to the folder this file is in.\r\n"
        "# A blank value (KEY=) means \"use the default\".\r\n"
        "\r\n"
        "# --- Server -----------------------------------------------------------------\r\n"
        "# Address the panel listens on. Keep 127.0.0.1 unless you know you want other\r\n"
        "# devices on your network to reach it.\r\n"
        "BIND_ADDR=127.0.0.1:3000\r\n"
        "# Open the panel in your browser automatically when the app starts.\r\n"
        "OPEN_BROWSER=true\r\n"
        "\r\n"
        "# --- Image sources ----------------------------------------------------------\r\n"
        "# kemono works out of the box. pixiv / deviantart need API keys, which go\r\n"
        "# in the separate .env file next to this one.\r\n"
        "DEFAULT_SOURCE=kemono\r\n"
        "API_BASE_URL=https://kemono.cr\r\n"
        "# Optional separate image CDN host.\r\n"
        "# CDN_BASE_URL=https://coomer.st\r\n"
        "\r\n"
        "# --- Network politeness -----------------------------------------------------\r\n"
        "REQUEST_TIMEOUT_SECS=30\r\n"
        "IMAGE_FETCH_TIMEOUT_SECS=45\r\n"
        "MAX_RETRIES=3\r\n"
        "MIN_PAGE_DELAY_MS=750\r\n"
        "MAX_OR_BRANCHES=8\r\n"
        "\r\n"
        "# --- Storage ----------------------------------------------------------------\r\n"
        "CACHE_DIR=cache\r\n"
        "DATASETS_DIR=datasets\r\n"
        "LABELS_FILE=labels.jsonl\r\n"
        "CATALOG_DB=catalog.db\r\n"
        "\r\n"
        "# --- AI Filter (optional, needs Python) -------------------------------------\r\n"
        "# Leave PY_WORKER blank to auto-detect: .venv\\Scripts\\python.exe next to this\r\n"
        "# file, then `python` on PATH. Without Python the app still searches,\r\n"
        "# downloads and saves — only the AI Filter page needs Python.\r\n"
        "PY_WORKER=\r\n"
        "PY_WORKER_SCRIPT=py/worker.py\r\n"
        "# Seconds to wait for one image to be scored before giving up on it. Raise on\r\n"
        "# slow CPU-only machines.\r\n"
        "CLASSIFY_TIMEOUT_SECS=90\r\n"
        "# Force the classifier onto the CPU even when a GPU is present.\r\n"
        "# VUZAVIZ_DEVICE=cpu\r\n"
        "# VUZAVIZ_PROBE=vuzaviz_probe.json\r\n";
    return text;
}

std::string_view factory_dotenv() {
    // The credential keys are listed with blank values, so this text is the same for every user
    // and a user only has to paste after the = sign.
    static constexpr std::string_view text =
        "# Gleanfold API keys.\r\n"
        "#\r\n"
        "# kemono needs no key. Fill these in only for the sources you want, then\r\n"
        "# restart the app (Settings > Save & restart does both).\r\n"
        "# Keep this file private: anyone with it can use your accounts.\r\n"
        "\r\n"
        "# pixiv: run  py\\pixiv_token.py  once (needs Python) and paste the token.\r\n"
        "PIXIV_REFRESH_TOKEN=\r\n"
        "\r\n"
        "# DeviantArt: create an app at https://www.deviantart.com/developers/apps,\r\n"
        "# then run  py\\deviantart_token.py  once and paste the three values.\r\n"
        "# The app saves DeviantArt's rotating token in deviantart_token.txt afterwards.\r\n"
        "DA_CLIENT_ID=\r\n"
        "DA_CLIENT_SECRET=\r\n"
        "DA_REFRESH_TOKEN=\r\n";
    return text;
}

// The same address stands in the API_BASE_URL line of factory_config_env. The two are separate
// literals, so a change to one has to be made in the other to keep them equal.
std::string_view default_api_base_url() { return "https://kemono.cr"; }

}  // namespace gf::core
