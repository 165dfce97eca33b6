// The command inventory: every command the page can invoke, with its kind, the module
// that answers it and its arguments in decoding order. The table is plain constant data;
// its order (byte order of the names) is checked at compile time so that lookup can use
// a binary search.

#include "commands/command_table.hpp"

#include <algorithm>
#include <array>

namespace brind::commands {
namespace {

using enum ArgType;
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

constexpr std::array a_add_chat_group_files{
    ArgSpec{"group", String},
    ArgSpec{"paths", StringList},
};
constexpr std::array a_agent_answer{ArgSpec{"id", String}, ArgSpec{"answer", Any}};
constexpr std::array a_agent_confirm{
    ArgSpec{"id", String},
    ArgSpec{"allow", Bool},
    ArgSpec{"remember", Bool},
};
constexpr std::array a_allow_media{ArgSpec{"path", String}};
constexpr std::array a_api_key_state{ArgSpec{"provider", String}};
constexpr std::array a_attach_files{ArgSpec{"paths", StringList}};
constexpr std::array a_battle_discard{ArgSpec{"id", String}};
constexpr std::array a_battle_keep{ArgSpec{"id", String}, ArgSpec{"winner", String}};
constexpr std::array<ArgSpec, 0> a_battle_start{};
constexpr std::array a_brain_build{ArgSpec{"project", String}};
constexpr std::array a_brain_file{ArgSpec{"project", String}, ArgSpec{"path", String}};
constexpr std::array a_brain_graph_status{ArgSpec{"project", String}};
constexpr std::array<ArgSpec, 0> a_brain_prepare{};
constexpr std::array<ArgSpec, 0> a_brain_status{};
constexpr std::array a_brain_view{ArgSpec{"project", String}};
constexpr std::array a_bridge_active{ArgSpec{"sessionId", String}};
constexpr std::array<ArgSpec, 0> a_bridge_agents{};
constexpr std::array a_bridge_answer{ArgSpec{"requestId", String}, ArgSpec{"allow", Bool}};
constexpr std::array a_bridge_auth_cancel{ArgSpec{"flow", U32}};
constexpr std::array a_bridge_auth_input{ArgSpec{"flow", U32}, ArgSpec{"data", String}};
constexpr std::array a_bridge_auth_resize{
    ArgSpec{"flow", U32},
    ArgSpec{"cols", U16},
    ArgSpec{"rows", U16},
};
constexpr std::array a_bridge_close{ArgSpec{"sessionId", String}};
constexpr std::array a_bridge_copy_discard{ArgSpec{"chat", String}, ArgSpec{"force", OptBool}};
constexpr std::array a_bridge_copy_keep{ArgSpec{"chat", String}};
constexpr std::array a_bridge_copy_possible{ArgSpec{"folder", String}};
constexpr std::array a_bridge_copy_start{ArgSpec{"folder", String}, ArgSpec{"chat", String}};
constexpr std::array a_bridge_copy_status{ArgSpec{"chat", String}};
constexpr std::array<ArgSpec, 0> a_bridge_drivers{};
constexpr std::array<ArgSpec, 0> a_bridge_local_servers{};
constexpr std::array a_bridge_models{ArgSpec{"agent", String}, ArgSpec{"refresh", OptBool}};
constexpr std::array a_bridge_provider_limits{ArgSpec{"agent", String}};
constexpr std::array a_bridge_providers{
    ArgSpec{"refresh", OptBool},
    ArgSpec{"includeUsage", OptBool},
};
constexpr std::array a_bridge_run{
    ArgSpec{"sessionId", String},
    ArgSpec{"agent", String},
    ArgSpec{"prompt", String},
    ArgSpec{"cwd", String},
    ArgSpec{"resume", OptString},
    ArgSpec{"mode", String},
    ArgSpec{"model", OptString},
    ArgSpec{"effort", OptString},
    ArgSpec{"fast", OptBool},
};
constexpr std::array a_bridge_save_providers{ArgSpec{"list", RecordList, "ProviderInstance"}};
constexpr std::array a_bridge_sign_in{
    ArgSpec{"instance", String},
    ArgSpec{"method", OptString},
    ArgSpec{"cols", U16},
    ArgSpec{"rows", U16},
};
constexpr std::array a_bridge_sign_out{ArgSpec{"instance", String}};
constexpr std::array a_bridge_stop{ArgSpec{"sessionId", OptString}};
constexpr std::array a_bridge_update{ArgSpec{"agent", String}};
constexpr std::array a_bridge_usage_summary{ArgSpec{"days", U32}, ArgSpec{"offsetMinutes", I64}};
constexpr std::array a_browse_dirs{ArgSpec{"path", OptString}};
constexpr std::array a_browser_result{
    ArgSpec{"id", String},
    ArgSpec{"ok", Bool},
    ArgSpec{"result", Any},
    ArgSpec{"error", OptString},
};
constexpr std::array<ArgSpec, 0> a_capture_pane_png{};
constexpr std::array a_chat_group_files{ArgSpec{"group", String}};
constexpr std::array<ArgSpec, 0> a_chat_groups{};
constexpr std::array a_check_project_name{ArgSpec{"parent", OptString}, ArgSpec{"name", String}};
constexpr std::array a_chrome_caption{ArgSpec{"sessionId", String}, ArgSpec{"text", String}};
constexpr std::array a_chrome_cloud{ArgSpec{"online", Bool}};
constexpr std::array a_chrome_cloud_frame{ArgSpec{"frame", Any}};
constexpr std::array a_chrome_open{ArgSpec{"store", Bool}};
constexpr std::array a_chrome_panel{ArgSpec{"message", Any}};
constexpr std::array<ArgSpec, 0> a_chrome_skip{};
constexpr std::array a_clear_api_key{ArgSpec{"provider", String}};
constexpr std::array<ArgSpec, 0> a_clipboard_paths{};
constexpr std::array<ArgSpec, 0> a_close_project{};
constexpr std::array<ArgSpec, 0> a_computer_name{};
constexpr std::array a_connectors_add{
    ArgSpec{"catalog", String},
    ArgSpec{"values", Record, "ConnectorFormValues"},
};
constexpr std::array<ArgSpec, 0> a_connectors_cancel_sign_in{};
constexpr std::array<ArgSpec, 0> a_connectors_catalog{};
constexpr std::array<ArgSpec, 0> a_connectors_for_chat{};
constexpr std::array<ArgSpec, 0> a_connectors_list{};
constexpr std::array a_connectors_remove{ArgSpec{"id", String}};
constexpr std::array a_connectors_restart{ArgSpec{"id", String}};
constexpr std::array a_connectors_set_enabled{ArgSpec{"id", String}, ArgSpec{"on", Bool}};
constexpr std::array a_connectors_sign_in{ArgSpec{"id", String}};
constexpr std::array a_connectors_sign_out{ArgSpec{"id", String}};
constexpr std::array<ArgSpec, 0> a_control_prompt_seen{};
constexpr std::array a_copy_image_to_clipboard{ArgSpec{"path", String}};
constexpr std::array a_create_folder{ArgSpec{"parent", String}, ArgSpec{"name", String}};
constexpr std::array a_create_project{
    ArgSpec{"parent", String},
    ArgSpec{"name", String},
    ArgSpec{"openExisting", OptBool},
};
constexpr std::array a_create_project_from_template{ArgSpec{"id", String}};
constexpr std::array<ArgSpec, 0> a_cu_cursor{};
constexpr std::array<ArgSpec, 0> a_cu_quiet{};
constexpr std::array<ArgSpec, 0> a_cu_ready{};
constexpr std::array<ArgSpec, 0> a_cu_screens{};
constexpr std::array<ArgSpec, 0> a_current_project{};
constexpr std::array<ArgSpec, 0> a_custom_providers{};
constexpr std::array a_debug_log{ArgSpec{"message", String}};
constexpr std::array a_delete_all_threads{
    ArgSpec{"project", OptString},
    ArgSpec{"side", OptString},
};
constexpr std::array a_delete_thread{
    ArgSpec{"project", OptString},
    ArgSpec{"id", String},
    ArgSpec{"side", OptString},
};
constexpr std::array a_expo_detect{ArgSpec{"path", String}};
constexpr std::array a_expo_start{ArgSpec{"path", String}, ArgSpec{"tunnel", Bool}};
constexpr std::array<ArgSpec, 0> a_expo_status{};
constexpr std::array<ArgSpec, 0> a_expo_stop{};
constexpr std::array a_folder_path{ArgSpec{"path", String}};
constexpr std::array a_fork_thread{
    ArgSpec{"project", OptString},
    ArgSpec{"id", String},
    ArgSpec{"side", OptString},
};
constexpr std::array<ArgSpec, 0> a_full_control_disable{};
constexpr std::array<ArgSpec, 0> a_full_control_enable{};
constexpr std::array<ArgSpec, 0> a_full_control_status{};
constexpr std::array a_get_api_key_status{ArgSpec{"provider", String}};
constexpr std::array a_get_memory{ArgSpec{"scope", String}, ArgSpec{"path", OptString}};
constexpr std::array<ArgSpec, 0> a_get_settings{};
constexpr std::array<ArgSpec, 0> a_host_stalls{};
constexpr std::array a_image_edit{
    ArgSpec{"path", String},
    ArgSpec{"mask", String},
    ArgSpec{"prompt", String},
};
constexpr std::array a_image_erase{ArgSpec{"path", String}, ArgSpec{"mask", String}};
constexpr std::array a_image_select{
    ArgSpec{"path", String},
    ArgSpec{"points", RecordList, "Point"},
    ArgSpec{"tool", OptString},
    ArgSpec{"text", OptString},
};
constexpr std::array a_improve_prompt{
    ArgSpec{"draft", String},
    ArgSpec{"kind", String},
    ArgSpec{"project", OptString},
    ArgSpec{"provider", OptString},
    ArgSpec{"model", OptString},
    ArgSpec{"ask", Bool},
};
constexpr std::array a_link_preview{ArgSpec{"url", String}};
constexpr std::array a_list_threads{ArgSpec{"project", OptString}, ArgSpec{"side", OptString}};
constexpr std::array a_load_thread{
    ArgSpec{"project", OptString},
    ArgSpec{"id", String},
    ArgSpec{"side", OptString},
};
constexpr std::array<ArgSpec, 0> a_mac_temporary_place{};
constexpr std::array a_measures_speed{ArgSpec{"model", String}};
constexpr std::array a_mods_delete_command{ArgSpec{"name", String}};
constexpr std::array a_mods_delete_mode{ArgSpec{"id", String}};
constexpr std::array<ArgSpec, 0> a_mods_get{};
constexpr std::array a_mods_save_command{
    ArgSpec{"previous", OptString},
    ArgSpec{"command", Record, "CustomCommand"},
};
constexpr std::array a_mods_save_mode{ArgSpec{"mode", Record, "CustomMode"}};
constexpr std::array a_open_external{ArgSpec{"url", String}};
constexpr std::array a_open_project{ArgSpec{"path", String}};
constexpr std::array a_paint_title_bar{
    ArgSpec{"background", String},
    ArgSpec{"text", String},
    ArgSpec{"dark", Bool},
};
constexpr std::array a_pane_browser_bounds{
    ArgSpec{"x", F64},
    ArgSpec{"y", F64},
    ArgSpec{"width", F64},
    ArgSpec{"height", F64},
};
constexpr std::array<ArgSpec, 0> a_pane_browser_close{};
constexpr std::array a_pane_browser_device{
    ArgSpec{"device", String},
    ArgSpec{"width", F64},
    ArgSpec{"height", F64},
};
constexpr std::array<ArgSpec, 0> a_pane_browser_devices{};
constexpr std::array a_pane_browser_history{ArgSpec{"action", String}};
constexpr std::array a_pane_browser_muted{ArgSpec{"muted", Bool}};
constexpr std::array a_pane_browser_navigate{ArgSpec{"url", String}};
constexpr std::array a_pane_browser_open{
    ArgSpec{"url", String},
    ArgSpec{"x", F64},
    ArgSpec{"y", F64},
    ArgSpec{"width", F64},
    ArgSpec{"height", F64},
};
constexpr std::array a_pane_browser_overlay{ArgSpec{"visible", Bool}};
constexpr std::array a_pane_browser_paused{ArgSpec{"paused", Bool}};
constexpr std::array<ArgSpec, 0> a_pane_browser_png{};
constexpr std::array<ArgSpec, 0> a_pane_browser_release{};
constexpr std::array<ArgSpec, 0> a_pane_browser_state{};
constexpr std::array a_pane_browser_theme{ArgSpec{"background", String}, ArgSpec{"dark", Bool}};
constexpr std::array a_pane_browser_visible{ArgSpec{"visible", Bool}};
constexpr std::array<ArgSpec, 0> a_pane_design_poll{};
constexpr std::array a_pane_design_set{ArgSpec{"on", Bool}};
constexpr std::array a_pane_design_shot{
    ArgSpec{"x", F64},
    ArgSpec{"y", F64},
    ArgSpec{"width", F64},
    ArgSpec{"height", F64},
};
constexpr std::array<ArgSpec, 0> a_paste_clipboard_image{};
constexpr std::array a_path_target{ArgSpec{"path", String}, ArgSpec{"project", OptString}};
constexpr std::array<ArgSpec, 0> a_pi_catalog{};
constexpr std::array a_pi_install_many{ArgSpec{"sources", StringList}};
constexpr std::array a_pi_install_package{ArgSpec{"source", String}};
constexpr std::array a_pi_remove_package{ArgSpec{"source", String}};
constexpr std::array<ArgSpec, 0> a_pi_status{};
constexpr std::array a_pi_ui_response{
    ArgSpec{"id", String},
    ArgSpec{"answer", Any},
};
constexpr std::array<ArgSpec, 0> a_pick_file_path{};
constexpr std::array<ArgSpec, 0> a_pick_file_paths{};
constexpr std::array<ArgSpec, 0> a_pick_files{};
constexpr std::array a_pick_folder{ArgSpec{"title", OptString}, ArgSpec{"start", OptString}};
constexpr std::array a_pick_studio_model{ArgSpec{"id", OptString}};
constexpr std::array a_pin_project{ArgSpec{"path", String}, ArgSpec{"pinned", Bool}};
constexpr std::array<ArgSpec, 0> a_prepare_update_install{};
constexpr std::array a_preview_route{ArgSpec{"path", String}};
constexpr std::array<ArgSpec, 0> a_preview_server_url{};
constexpr std::array a_preview_shot{
    ArgSpec{"rect", Record, "ShotRect"},
    ArgSpec{"viewport", Record, "ViewSize"},
    ArgSpec{"stage", OptRecord, "ShotRect"},
    ArgSpec{"maxWidth", OptU32},
};
constexpr std::array<ArgSpec, 0> a_project_list{};
constexpr std::array a_project_safety_hints{ArgSpec{"path", String}};
constexpr std::array<ArgSpec, 0> a_projects_home{};
constexpr std::array a_provider_models{ArgSpec{"provider", String}, ArgSpec{"key", OptString}};
constexpr std::array a_read_file_preview{ArgSpec{"path", String}, ArgSpec{"folder", OptString}};
constexpr std::array a_read_image_data_url{ArgSpec{"path", String}};
constexpr std::array a_read_image_preview{ArgSpec{"path", String}};
constexpr std::array a_relocate_project{ArgSpec{"from", String}, ArgSpec{"to", String}};
constexpr std::array a_remove_chat_group_file{ArgSpec{"group", String}, ArgSpec{"name", String}};
constexpr std::array a_remove_custom_provider{ArgSpec{"id", String}};
constexpr std::array a_remove_recent_project{ArgSpec{"path", String}};
constexpr std::array a_rename_project{ArgSpec{"path", String}, ArgSpec{"name", String}};
constexpr std::array a_rename_project_folder{ArgSpec{"path", String}, ArgSpec{"name", String}};
constexpr std::array a_rename_thread{
    ArgSpec{"project", OptString},
    ArgSpec{"id", String},
    ArgSpec{"title", String},
    ArgSpec{"side", OptString},
};
constexpr std::array a_restore_checkpoint{ArgSpec{"sessionId", String}};
constexpr std::array a_reveal_path{ArgSpec{"path", String}};
constexpr std::array a_run_active{ArgSpec{"sessionId", String}};
constexpr std::array a_run_agent_cmd{ArgSpec{"args", Record, "RunAgentArgs"}};
constexpr std::array a_save_api_key{ArgSpec{"provider", String}, ArgSpec{"key", String}};
constexpr std::array a_save_attachment{ArgSpec{"name", String}, ArgSpec{"dataBase64", String}};
constexpr std::array a_save_custom_provider{
    ArgSpec{"provider", Record, "CustomProvider"},
    ArgSpec{"key", OptString},
};
constexpr std::array a_save_image_as{
    ArgSpec{"source", String},
    ArgSpec{"suggestedName", OptString},
};
constexpr std::array a_save_pptx_as{ArgSpec{"markdown", String}, ArgSpec{"suggestedName", String}};
constexpr std::array a_save_settings{
    ArgSpec{"provider", String},
    ArgSpec{"model", String},
    ArgSpec{"baseUrl", OptString},
    ArgSpec{"maxIterations", U32},
    ArgSpec{"theme", OptString},
    ArgSpec{"permission", OptString},
    ArgSpec{"workspaceDir", OptString},
    ArgSpec{"agentMode", OptString},
    ArgSpec{"reasoningEffort", OptString},
    ArgSpec{"keepRunningInTray", OptBool},
    ArgSpec{"fastMode", OptBool},
    ArgSpec{"fusion", OptBool},
};
constexpr std::array a_save_text_as{
    ArgSpec{"text", String},
    ArgSpec{"suggestedName", String},
    ArgSpec{"title", String},
};
constexpr std::array a_save_thread{
    ArgSpec{"project", OptString},
    ArgSpec{"thread", Any},
    ArgSpec{"side", OptString},
};
constexpr std::array a_save_word_as{ArgSpec{"markdown", String}, ArgSpec{"suggestedName", String}};
constexpr std::array a_save_xlsx_as{ArgSpec{"markdown", String}, ArgSpec{"suggestedName", String}};
constexpr std::array a_screen_frame{
    ArgSpec{"source", OptString},
    ArgSpec{"maxWidth", OptU32},
    ArgSpec{"quality", OptU8},
};
constexpr std::array<ArgSpec, 0> a_screen_sources{};
constexpr std::array a_search_threads{
    ArgSpec{"project", OptString},
    ArgSpec{"side", OptString},
    ArgSpec{"query", String},
};
constexpr std::array a_set_alias_labels{ArgSpec{"entries", RecordList, "AliasLabelInput"}};
constexpr std::array a_set_alias_multiples{ArgSpec{"entries", RecordList, "AliasMultipleInput"}};
constexpr std::array a_set_alias_paces{ArgSpec{"entries", RecordList, "AliasPaceInput"}};
constexpr std::array a_set_alias_routes{ArgSpec{"routes", RecordList, "AliasRoute"}};
constexpr std::array a_set_approval{ArgSpec{"level", String}};
constexpr std::array a_set_ask_wait{ArgSpec{"minutes", U32}};
constexpr std::array a_set_backup_route{
    ArgSpec{"provider", OptString},
    ArgSpec{"model", OptString},
    ArgSpec{"key", OptString},
    ArgSpec{"primaryFull", Bool},
};
constexpr std::array a_set_chat_groups{ArgSpec{"groups", RecordList, "ChatGroup"}};
constexpr std::array a_set_cu_look{ArgSpec{"look", String}};
constexpr std::array a_set_diagrams{ArgSpec{"on", Bool}};
constexpr std::array a_set_house_settings{ArgSpec{"entries", RecordList, "HouseSettingsInput"}};
constexpr std::array a_set_memory{
    ArgSpec{"scope", String},
    ArgSpec{"path", OptString},
    ArgSpec{"text", String},
    ArgSpec{"base", OptString},
};
constexpr std::array a_set_project_prefs{
    ArgSpec{"path", String},
    ArgSpec{"prefs", Record, "ProjectPrefs"},
};
constexpr std::array a_set_prompt_suggestions{ArgSpec{"on", Bool}};
constexpr std::array a_set_reply_length{ArgSpec{"length", String}};
constexpr std::array a_set_runtime_key{ArgSpec{"provider", String}, ArgSpec{"key", OptString}};
constexpr std::array a_set_swarm_workers{ArgSpec{"workers", U32}, ArgSpec{"auto", OptBool}};
constexpr std::array a_set_thread_flags{
    ArgSpec{"project", OptString},
    ArgSpec{"id", String},
    ArgSpec{"pinned", OptBool},
    ArgSpec{"archived", OptBool},
    ArgSpec{"group", OptString},
    ArgSpec{"side", OptString},
};
constexpr std::array a_show_image{ArgSpec{"path", String}, ArgSpec{"project", OptString}};
constexpr std::array a_show_path_in_folder{ArgSpec{"path", String}, ArgSpec{"project", OptString}};
constexpr std::array a_simplify_diagram{
    ArgSpec{"code", String},
    ArgSpec{"provider", OptString},
    ArgSpec{"model", OptString},
};
constexpr std::array a_site_icon{ArgSpec{"host", String}};
constexpr std::array a_skills_delete{
    ArgSpec{"project", OptString},
    ArgSpec{"scope", String},
    ArgSpec{"name", String},
};
constexpr std::array a_skills_get{ArgSpec{"project", OptString}, ArgSpec{"name", String}};
constexpr std::array a_skills_import{
    ArgSpec{"project", OptString},
    ArgSpec{"scope", String},
    ArgSpec{"source", String},
};
constexpr std::array a_skills_list{ArgSpec{"project", OptString}};
constexpr std::array a_skills_save{
    ArgSpec{"project", OptString},
    ArgSpec{"scope", String},
    ArgSpec{"name", String},
    ArgSpec{"description", String},
    ArgSpec{"instructions", String},
};
constexpr std::array a_skills_set_enabled{
    ArgSpec{"project", OptString},
    ArgSpec{"scope", String},
    ArgSpec{"name", String},
    ArgSpec{"on", Bool},
};
constexpr std::array<ArgSpec, 0> a_speech_cancel{};
constexpr std::array<ArgSpec, 0> a_speech_start{};
constexpr std::array<ArgSpec, 0> a_speech_stop{};
constexpr std::array<ArgSpec, 0> a_started_in_tray{};
constexpr std::array<ArgSpec, 0> a_startup_notices{};
constexpr std::array a_steer_agent{
    ArgSpec{"sessionId", String},
    ArgSpec{"id", String},
    ArgSpec{"prompt", String},
    ArgSpec{"attachments", OptRecordList, "Attachment"},
};
constexpr std::array a_stop_agent{ArgSpec{"sessionId", OptString}};
constexpr std::array<ArgSpec, 0> a_studio_models{};
constexpr std::array a_suggest_next_prompt{
    ArgSpec{"provider", OptString},
    ArgSpec{"model", OptString},
    ArgSpec{"asked", StringList},
    ArgSpec{"replyEnd", String},
};
constexpr std::array<ArgSpec, 0> a_template_list{};
constexpr std::array a_term_available{ArgSpec{"shell", String}};
constexpr std::array<ArgSpec, 0> a_term_cli_transcript{};
constexpr std::array a_term_close{ArgSpec{"id", U32}};
constexpr std::array a_term_open{
    ArgSpec{"shell", String},
    ArgSpec{"cols", U16},
    ArgSpec{"rows", U16},
    ArgSpec{"handoff", OptString},
};
constexpr std::array<ArgSpec, 0> a_term_reset{};
constexpr std::array a_term_resize{ArgSpec{"id", U32}, ArgSpec{"cols", U16}, ArgSpec{"rows", U16}};
constexpr std::array a_term_write{ArgSpec{"id", U32}, ArgSpec{"data", String}};
constexpr std::array a_test_connection{ArgSpec{"model", OptString}};
constexpr std::array a_transcribe_audio{ArgSpec{"base64", String}, ArgSpec{"mime", String}};
constexpr std::array<ArgSpec, 0> a_tray_available{};
constexpr std::array a_ui_beat{
    ArgSpec{"chat", OptString},
    ArgSpec{"project", OptString},
    ArgSpec{"stats", OptRecord, "PageStats"},
};
constexpr std::array<ArgSpec, 0> a_ui_recovered{};
constexpr std::array a_ui_recovery_log{ArgSpec{"count", OptU64}};
constexpr std::array<ArgSpec, 0> a_update_self_install{};
constexpr std::array<ArgSpec, 0> a_update_starting{};
constexpr std::array a_usage_mark_reported{ArgSpec{"used", U64}, ArgSpec{"at", U64}};
constexpr std::array a_usage_rates{ArgSpec{"models", StringList}};
constexpr std::array<ArgSpec, 0> a_usage_report_due{};
constexpr std::array a_usage_set_account{ArgSpec{"account", OptString}};
constexpr std::array<ArgSpec, 0> a_usage_summary{};
constexpr std::array a_workspace_tree{ArgSpec{"folder", OptString}};

constexpr std::array<CommandSpec, 235> k_commands{{
    {"add_chat_group_files", Async, "threads", a_add_chat_group_files},
    {"agent_answer", Async, "agent", a_agent_answer},
    {"agent_confirm", Async, "agent", a_agent_confirm},
    {"allow_media", Sync, "settings", a_allow_media},
    {"api_key_state", Async, "settings", a_api_key_state},
    {"attach_files", Async, "docs", a_attach_files},
    {"battle_discard", Async, "jobs", a_battle_discard},
    {"battle_keep", Async, "jobs", a_battle_keep},
    {"battle_start", Async, "jobs", a_battle_start},
    {"brain_build", Async, "knowledge", a_brain_build},
    {"brain_file", Async, "knowledge", a_brain_file},
    {"brain_graph_status", Async, "knowledge", a_brain_graph_status},
    {"brain_prepare", Sync, "knowledge", a_brain_prepare},
    {"brain_status", Sync, "knowledge", a_brain_status},
    {"brain_view", Async, "knowledge", a_brain_view},
    {"bridge_active", Sync, "bridge", a_bridge_active},
    {"bridge_agents", Async, "bridge", a_bridge_agents},
    {"bridge_answer", Sync, "bridge", a_bridge_answer},
    {"bridge_auth_cancel", Sync, "bridge", a_bridge_auth_cancel},
    {"bridge_auth_input", Async, "bridge", a_bridge_auth_input},
    {"bridge_auth_resize", Sync, "bridge", a_bridge_auth_resize},
    {"bridge_close", Async, "bridge", a_bridge_close},
    {"bridge_copy_discard", Async, "bridge", a_bridge_copy_discard},
    {"bridge_copy_keep", Async, "bridge", a_bridge_copy_keep},
    {"bridge_copy_possible", Async, "bridge", a_bridge_copy_possible},
    {"bridge_copy_start", Async, "bridge", a_bridge_copy_start},
    {"bridge_copy_status", Async, "bridge", a_bridge_copy_status},
    {"bridge_drivers", Sync, "bridge", a_bridge_drivers},
    {"bridge_local_servers", Async, "bridge", a_bridge_local_servers},
    {"bridge_models", Async, "bridge", a_bridge_models},
    {"bridge_provider_limits", Async, "bridge", a_bridge_provider_limits},
    {"bridge_providers", Async, "bridge", a_bridge_providers},
    {"bridge_run", Async, "bridge", a_bridge_run},
    {"bridge_save_providers", Async, "bridge", a_bridge_save_providers},
    {"bridge_sign_in", Async, "bridge", a_bridge_sign_in},
    {"bridge_sign_out", Async, "bridge", a_bridge_sign_out},
    {"bridge_stop", Async, "bridge", a_bridge_stop},
    {"bridge_update", Async, "bridge", a_bridge_update},
    {"bridge_usage_summary", Async, "bridge", a_bridge_usage_summary},
    {"browse_dirs", Async, "commands", a_browse_dirs},
    {"browser_result", Sync, "pane", a_browser_result},
    {"capture_pane_png", Async, "pane", a_capture_pane_png},
    {"chat_group_files", Async, "threads", a_chat_group_files},
    {"chat_groups", Async, "threads", a_chat_groups},
    {"check_project_name", Async, "commands", a_check_project_name},
    {"chrome_caption", Sync, "chrome", a_chrome_caption},
    {"chrome_cloud", Sync, "chrome", a_chrome_cloud},
    {"chrome_cloud_frame", Sync, "chrome", a_chrome_cloud_frame},
    {"chrome_open", Sync, "chrome", a_chrome_open},
    {"chrome_panel", Sync, "chrome", a_chrome_panel},
    {"chrome_skip", Sync, "chrome", a_chrome_skip},
    {"clear_api_key", Sync, "settings", a_clear_api_key},
    {"clipboard_paths", Sync, "docs", a_clipboard_paths},
    {"close_project", Sync, "commands", a_close_project},
    {"computer_name", Sync, "app", a_computer_name},
    {"connectors_add", Async, "mcp", a_connectors_add},
    {"connectors_cancel_sign_in", Sync, "mcp", a_connectors_cancel_sign_in},
    {"connectors_catalog", Sync, "mcp", a_connectors_catalog},
    {"connectors_for_chat", Sync, "mcp", a_connectors_for_chat},
    {"connectors_list", Sync, "mcp", a_connectors_list},
    {"connectors_remove", Async, "mcp", a_connectors_remove},
    {"connectors_restart", Async, "mcp", a_connectors_restart},
    {"connectors_set_enabled", Async, "mcp", a_connectors_set_enabled},
    {"connectors_sign_in", Async, "mcp", a_connectors_sign_in},
    {"connectors_sign_out", Async, "mcp", a_connectors_sign_out},
    {"control_prompt_seen", Sync, "commands", a_control_prompt_seen},
    {"copy_image_to_clipboard", Async, "docs", a_copy_image_to_clipboard},
    {"create_folder", Sync, "commands", a_create_folder},
    {"create_project", Sync, "commands", a_create_project},
    {"create_project_from_template", Sync, "commands", a_create_project_from_template},
    {"cu_cursor", Sync, "desktop", a_cu_cursor},
    {"cu_quiet", Sync, "desktop", a_cu_quiet},
    {"cu_ready", Sync, "desktop", a_cu_ready},
    {"cu_screens", Sync, "desktop", a_cu_screens},
    {"current_project", Sync, "commands", a_current_project},
    {"custom_providers", Sync, "settings", a_custom_providers},
    {"debug_log", Sync, "app", a_debug_log},
    {"delete_all_threads", Async, "threads", a_delete_all_threads},
    {"delete_thread", Async, "threads", a_delete_thread},
    {"expo_detect", Async, "pane", a_expo_detect},
    {"expo_start", Async, "pane", a_expo_start},
    {"expo_status", Async, "pane", a_expo_status},
    {"expo_stop", Async, "pane", a_expo_stop},
    {"folder_path", Async, "commands", a_folder_path},
    {"fork_thread", Async, "threads", a_fork_thread},
    {"full_control_disable", Async, "desktop", a_full_control_disable},
    {"full_control_enable", Async, "desktop", a_full_control_enable},
    {"full_control_status", Async, "desktop", a_full_control_status},
    {"get_api_key_status", Async, "settings", a_get_api_key_status},
    {"get_memory", Async, "knowledge", a_get_memory},
    {"get_settings", Async, "settings", a_get_settings},
    {"host_stalls", Async, "app", a_host_stalls},
    {"image_edit", Async, "media", a_image_edit},
    {"image_erase", Async, "media", a_image_erase},
    {"image_select", Async, "media", a_image_select},
    {"improve_prompt", Async, "agent", a_improve_prompt},
    {"link_preview", Async, "chrome", a_link_preview},
    {"list_threads", Async, "threads", a_list_threads},
    {"load_thread", Async, "threads", a_load_thread},
    {"mac_temporary_place", Sync, "app", a_mac_temporary_place},
    {"measures_speed", Sync, "settings", a_measures_speed},
    {"mods_delete_command", Async, "knowledge", a_mods_delete_command},
    {"mods_delete_mode", Async, "knowledge", a_mods_delete_mode},
    {"mods_get", Async, "knowledge", a_mods_get},
    {"mods_save_command", Async, "knowledge", a_mods_save_command},
    {"mods_save_mode", Async, "knowledge", a_mods_save_mode},
    {"open_external", Sync, "app", a_open_external},
    {"open_project", Sync, "commands", a_open_project},
    {"paint_title_bar", Sync, "settings", a_paint_title_bar},
    {"pane_browser_bounds", Async, "pane", a_pane_browser_bounds},
    {"pane_browser_close", Async, "pane", a_pane_browser_close},
    {"pane_browser_device", Async, "pane", a_pane_browser_device},
    {"pane_browser_devices", Sync, "pane", a_pane_browser_devices},
    {"pane_browser_history", Async, "pane", a_pane_browser_history},
    {"pane_browser_muted", Async, "pane", a_pane_browser_muted},
    {"pane_browser_navigate", Async, "pane", a_pane_browser_navigate},
    {"pane_browser_open", Async, "pane", a_pane_browser_open},
    {"pane_browser_overlay", Async, "pane", a_pane_browser_overlay},
    {"pane_browser_paused", Async, "pane", a_pane_browser_paused},
    {"pane_browser_png", Async, "pane", a_pane_browser_png},
    {"pane_browser_release", Sync, "pane", a_pane_browser_release},
    {"pane_browser_state", Async, "pane", a_pane_browser_state},
    {"pane_browser_theme", Async, "pane", a_pane_browser_theme},
    {"pane_browser_visible", Async, "pane", a_pane_browser_visible},
    {"pane_design_poll", Async, "pane", a_pane_design_poll},
    {"pane_design_set", Async, "pane", a_pane_design_set},
    {"pane_design_shot", Async, "pane", a_pane_design_shot},
    {"paste_clipboard_image", Async, "docs", a_paste_clipboard_image},
    {"path_target", Async, "approval", a_path_target},
    {"pi_catalog", Async, "engine", a_pi_catalog},
    {"pi_install_many", Async, "engine", a_pi_install_many},
    {"pi_install_package", Async, "engine", a_pi_install_package},
    {"pi_remove_package", Async, "engine", a_pi_remove_package},
    {"pi_status", Async, "engine", a_pi_status},
    {"pi_ui_response", Async, "agent", a_pi_ui_response},
    {"pick_file_path", Async, "commands", a_pick_file_path},
    {"pick_file_paths", Async, "commands", a_pick_file_paths},
    {"pick_files", Async, "commands", a_pick_files},
    {"pick_folder", Async, "commands", a_pick_folder},
    {"pick_studio_model", Sync, "media", a_pick_studio_model},
    {"pin_project", Sync, "commands", a_pin_project},
    {"prepare_update_install", Async, "app", a_prepare_update_install},
    {"preview_route", Async, "pane", a_preview_route},
    {"preview_server_url", Sync, "pane", a_preview_server_url},
    {"preview_shot", Async, "pane", a_preview_shot},
    {"project_list", Sync, "commands", a_project_list},
    {"project_safety_hints", Async, "commands", a_project_safety_hints},
    {"projects_home", Sync, "commands", a_projects_home},
    {"provider_models", Async, "llm", a_provider_models},
    {"read_file_preview", Async, "threads", a_read_file_preview},
    {"read_image_data_url", Async, "media", a_read_image_data_url},
    {"read_image_preview", Async, "media", a_read_image_preview},
    {"relocate_project", Sync, "commands", a_relocate_project},
    {"remove_chat_group_file", Async, "threads", a_remove_chat_group_file},
    {"remove_custom_provider", Sync, "settings", a_remove_custom_provider},
    {"remove_recent_project", Sync, "commands", a_remove_recent_project},
    {"rename_project", Sync, "commands", a_rename_project},
    {"rename_project_folder", Sync, "commands", a_rename_project_folder},
    {"rename_thread", Async, "threads", a_rename_thread},
    {"restore_checkpoint", Async, "threads", a_restore_checkpoint},
    {"reveal_path", Async, "approval", a_reveal_path},
    {"run_active", Async, "agent", a_run_active},
    {"run_agent_cmd", Async, "agent", a_run_agent_cmd},
    {"save_api_key", Async, "settings", a_save_api_key},
    {"save_attachment", Async, "docs", a_save_attachment},
    {"save_custom_provider", Sync, "settings", a_save_custom_provider},
    {"save_image_as", Async, "docs", a_save_image_as},
    {"save_pptx_as", Async, "docs", a_save_pptx_as},
    {"save_settings", Async, "settings", a_save_settings},
    {"save_text_as", Async, "docs", a_save_text_as},
    {"save_thread", Async, "threads", a_save_thread},
    {"save_word_as", Async, "docs", a_save_word_as},
    {"save_xlsx_as", Async, "docs", a_save_xlsx_as},
    {"screen_frame", Async, "desktop", a_screen_frame},
    {"screen_sources", Async, "desktop", a_screen_sources},
    {"search_threads", Async, "threads", a_search_threads},
    {"set_alias_labels", Sync, "settings", a_set_alias_labels},
    {"set_alias_multiples", Sync, "settings", a_set_alias_multiples},
    {"set_alias_paces", Sync, "settings", a_set_alias_paces},
    {"set_alias_routes", Sync, "settings", a_set_alias_routes},
    {"set_approval", Sync, "settings", a_set_approval},
    {"set_ask_wait", Sync, "commands", a_set_ask_wait},
    {"set_backup_route", Sync, "settings", a_set_backup_route},
    {"set_chat_groups", Async, "threads", a_set_chat_groups},
    {"set_cu_look", Sync, "settings", a_set_cu_look},
    {"set_diagrams", Sync, "settings", a_set_diagrams},
    {"set_house_settings", Sync, "settings", a_set_house_settings},
    {"set_memory", Async, "knowledge", a_set_memory},
    {"set_project_prefs", Sync, "commands", a_set_project_prefs},
    {"set_prompt_suggestions", Sync, "commands", a_set_prompt_suggestions},
    {"set_reply_length", Sync, "settings", a_set_reply_length},
    {"set_runtime_key", Sync, "settings", a_set_runtime_key},
    {"set_swarm_workers", Sync, "commands", a_set_swarm_workers},
    {"set_thread_flags", Async, "threads", a_set_thread_flags},
    {"show_image", Async, "approval", a_show_image},
    {"show_path_in_folder", Async, "approval", a_show_path_in_folder},
    {"simplify_diagram", Async, "agent", a_simplify_diagram},
    {"site_icon", Async, "chrome", a_site_icon},
    {"skills_delete", Async, "knowledge", a_skills_delete},
    {"skills_get", Async, "knowledge", a_skills_get},
    {"skills_import", Async, "knowledge", a_skills_import},
    {"skills_list", Async, "knowledge", a_skills_list},
    {"skills_save", Async, "knowledge", a_skills_save},
    {"skills_set_enabled", Async, "knowledge", a_skills_set_enabled},
    {"speech_cancel", Async, "media", a_speech_cancel},
    {"speech_start", Async, "media", a_speech_start},
    {"speech_stop", Async, "media", a_speech_stop},
    {"started_in_tray", Sync, "app", a_started_in_tray},
    {"startup_notices", Sync, "app", a_startup_notices},
    {"steer_agent", Async, "agent", a_steer_agent},
    {"stop_agent", Async, "agent", a_stop_agent},
    {"studio_models", Sync, "media", a_studio_models},
    {"suggest_next_prompt", Async, "agent", a_suggest_next_prompt},
    {"template_list", Sync, "commands", a_template_list},
    {"term_available", Sync, "jobs", a_term_available},
    {"term_cli_transcript", Async, "jobs", a_term_cli_transcript},
    {"term_close", Sync, "jobs", a_term_close},
    {"term_open", Sync, "commands", a_term_open},
    {"term_reset", Sync, "jobs", a_term_reset},
    {"term_resize", Sync, "jobs", a_term_resize},
    {"term_write", Sync, "jobs", a_term_write},
    {"test_connection", Async, "settings", a_test_connection},
    {"transcribe_audio", Async, "media", a_transcribe_audio},
    {"tray_available", Sync, "app", a_tray_available},
    {"ui_beat", Async, "app", a_ui_beat},
    {"ui_recovered", Sync, "app", a_ui_recovered},
    {"ui_recovery_log", Async, "app", a_ui_recovery_log},
    {"update_self_install", Sync, "app", a_update_self_install},
    {"update_starting", Sync, "app", a_update_starting},
    {"usage_mark_reported", Async, "usage", a_usage_mark_reported},
    {"usage_rates", Sync, "settings", a_usage_rates},
    {"usage_report_due", Async, "usage", a_usage_report_due},
    {"usage_set_account", Async, "usage", a_usage_set_account},
    {"usage_summary", Async, "usage", a_usage_summary},
    {"workspace_tree", Async, "commands", a_workspace_tree},
}};

// The window, process, notification, start-at-login and updater commands the page sends in
// the "plugin:{plugin}|{command}" form. They are answered like every other command; they
// are not part of the inventory above.
constexpr std::array<ArgSpec, 0> a_plugin_none{};
constexpr std::array a_plugin_exit{ArgSpec{"code", OptI64}};
constexpr std::array a_plugin_notify{ArgSpec{"title", OptString}, ArgSpec{"body", OptString}};

constexpr std::array<CommandSpec, 17> k_plugin_commands{{
    {"plugin:autostart|disable", Sync, "shell", a_plugin_none},
    {"plugin:autostart|enable", Sync, "shell", a_plugin_none},
    {"plugin:autostart|is_enabled", Sync, "shell", a_plugin_none},
    {"plugin:notification|is_permission_granted", Sync, "shell", a_plugin_none},
    {"plugin:notification|notify", Async, "shell", a_plugin_notify},
    {"plugin:notification|request_permission", Sync, "shell", a_plugin_none},
    {"plugin:process|exit", Sync, "shell", a_plugin_exit},
    {"plugin:process|restart", Sync, "shell", a_plugin_none},
    {"plugin:updater|check", Async, "app", a_plugin_none},
    {"plugin:updater|install", Async, "app", a_plugin_none},
    {"plugin:window|center", Sync, "shell", a_plugin_none},
    {"plugin:window|close", Sync, "shell", a_plugin_none},
    {"plugin:window|focus", Sync, "shell", a_plugin_none},
    {"plugin:window|hide", Sync, "shell", a_plugin_none},
    {"plugin:window|set_focus", Sync, "shell", a_plugin_none},
    {"plugin:window|show", Sync, "shell", a_plugin_none},
    {"plugin:window|unminimize", Sync, "shell", a_plugin_none},
}};

template <std::size_t N>
constexpr bool names_strictly_ascending(const std::array<CommandSpec, N>& rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (!(rows[i - 1].name < rows[i].name)) return false;
    return true;
}
static_assert(names_strictly_ascending(k_commands), "the command table must be sorted by name, without repeats");
static_assert(names_strictly_ascending(k_plugin_commands), "the plugin rows must be sorted by name, without repeats");

// The inventory followed by the plugin rows, in one array so that a dispatcher serves both.
constexpr auto k_all_commands = [] {
    std::array<CommandSpec, k_commands.size() + k_plugin_commands.size()> out{};
    std::size_t n = 0;
    for (const auto& c : k_commands) out[n++] = c;
    for (const auto& c : k_plugin_commands) out[n++] = c;
    return out;
}();

const CommandSpec* find_in(std::span<const CommandSpec> rows, std::string_view name) {
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const CommandSpec& c, std::string_view n) { return c.name < n; });
    if (it == rows.end() || it->name != name) return nullptr;
    return &*it;
}

}  // namespace

std::span<const CommandSpec> command_inventory() { return std::span(k_all_commands).first(k_commands.size()); }

std::span<const CommandSpec> command_table() { return k_all_commands; }

const CommandSpec* find_command(std::string_view name) {
    std::span<const CommandSpec> all = k_all_commands;
    if (const CommandSpec* row = find_in(all.first(k_commands.size()), name)) return row;
    return find_in(all.subspan(k_commands.size()), name);
}

}  // namespace brind::commands
