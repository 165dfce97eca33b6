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
using enum CommandKind;

constexpr std::array k_add_chat_group_files_args{
    ArgSpec{"group", string},
    ArgSpec{"paths", string_list},
};
constexpr std::array k_agent_answer_args{ArgSpec{"id", string}, ArgSpec{"answer", any}};
constexpr std::array k_agent_confirm_args{
    ArgSpec{"id", string},
    ArgSpec{"allow", bool_},
    ArgSpec{"remember", bool_},
};
constexpr std::array k_allow_media_args{ArgSpec{"path", string}};
constexpr std::array k_api_key_state_args{ArgSpec{"provider", string}};
constexpr std::array k_attach_files_args{ArgSpec{"paths", string_list}};
constexpr std::array k_battle_discard_args{ArgSpec{"id", string}};
constexpr std::array k_battle_keep_args{ArgSpec{"id", string}, ArgSpec{"winner", string}};
constexpr std::array<ArgSpec, 0> k_battle_start_args{};
constexpr std::array k_brain_build_args{ArgSpec{"project", string}};
constexpr std::array k_brain_file_args{ArgSpec{"project", string}, ArgSpec{"path", string}};
constexpr std::array k_brain_graph_status_args{ArgSpec{"project", string}};
constexpr std::array<ArgSpec, 0> k_brain_prepare_args{};
constexpr std::array<ArgSpec, 0> k_brain_status_args{};
constexpr std::array k_brain_view_args{ArgSpec{"project", string}};
constexpr std::array k_bridge_active_args{ArgSpec{"sessionId", string}};
constexpr std::array<ArgSpec, 0> k_bridge_agents_args{};
constexpr std::array k_bridge_answer_args{ArgSpec{"requestId", string}, ArgSpec{"allow", bool_}};
constexpr std::array k_bridge_auth_cancel_args{ArgSpec{"flow", u32}};
constexpr std::array k_bridge_auth_input_args{ArgSpec{"flow", u32}, ArgSpec{"data", string}};
constexpr std::array k_bridge_auth_resize_args{
    ArgSpec{"flow", u32},
    ArgSpec{"cols", u16},
    ArgSpec{"rows", u16},
};
constexpr std::array k_bridge_close_args{ArgSpec{"sessionId", string}};
constexpr std::array k_bridge_copy_diff_args{ArgSpec{"chat", string}};
constexpr std::array k_bridge_copy_discard_args{ArgSpec{"chat", string}, ArgSpec{"force", opt_bool}};
constexpr std::array k_bridge_copy_keep_args{ArgSpec{"chat", string}};
constexpr std::array k_bridge_copy_possible_args{ArgSpec{"folder", string}};
constexpr std::array k_bridge_copy_start_args{ArgSpec{"folder", string}, ArgSpec{"chat", string}};
constexpr std::array k_bridge_copy_status_args{ArgSpec{"chat", string}};
constexpr std::array<ArgSpec, 0> k_bridge_drivers_args{};
constexpr std::array<ArgSpec, 0> k_bridge_local_servers_args{};
constexpr std::array k_bridge_models_args{ArgSpec{"agent", string}, ArgSpec{"refresh", opt_bool}};
constexpr std::array k_bridge_provider_limits_args{ArgSpec{"agent", string}};
constexpr std::array k_bridge_providers_args{
    ArgSpec{"refresh", opt_bool},
    ArgSpec{"includeUsage", opt_bool},
};
constexpr std::array k_bridge_run_args{
    ArgSpec{"sessionId", string},
    ArgSpec{"agent", string},
    ArgSpec{"prompt", string},
    ArgSpec{"cwd", string},
    ArgSpec{"resume", opt_string},
    ArgSpec{"mode", string},
    ArgSpec{"model", opt_string},
    ArgSpec{"effort", opt_string},
    ArgSpec{"fast", opt_bool},
};
constexpr std::array k_bridge_save_providers_args{ArgSpec{"list", record_list, "ProviderInstance"}};
constexpr std::array k_bridge_sign_in_args{
    ArgSpec{"instance", string},
    ArgSpec{"method", opt_string},
    ArgSpec{"cols", u16},
    ArgSpec{"rows", u16},
};
constexpr std::array k_bridge_sign_out_args{ArgSpec{"instance", string}};
constexpr std::array k_bridge_stop_args{ArgSpec{"sessionId", opt_string}};
constexpr std::array k_bridge_update_args{ArgSpec{"agent", string}};
constexpr std::array k_bridge_usage_summary_args{ArgSpec{"days", u32}, ArgSpec{"offsetMinutes", i64}};
constexpr std::array k_browse_dirs_args{ArgSpec{"path", opt_string}};
constexpr std::array k_browser_result_args{
    ArgSpec{"id", string},
    ArgSpec{"ok", bool_},
    ArgSpec{"result", any},
    ArgSpec{"error", opt_string},
};
constexpr std::array<ArgSpec, 0> k_capture_pane_png_args{};
constexpr std::array k_chat_group_files_args{ArgSpec{"group", string}};
constexpr std::array<ArgSpec, 0> k_chat_groups_args{};
constexpr std::array k_check_project_name_args{ArgSpec{"parent", opt_string}, ArgSpec{"name", string}};
constexpr std::array k_checkpoint_changes_args{ArgSpec{"sessionId", string}};
constexpr std::array k_chrome_allow_extension_args{ArgSpec{"allow", bool_}};
constexpr std::array k_chrome_caption_args{ArgSpec{"sessionId", string}, ArgSpec{"text", string}};
constexpr std::array k_chrome_cloud_args{ArgSpec{"online", bool_}};
constexpr std::array k_chrome_cloud_frame_args{ArgSpec{"frame", any}};
constexpr std::array k_chrome_open_args{ArgSpec{"store", bool_}};
constexpr std::array k_chrome_panel_args{ArgSpec{"message", any}};
constexpr std::array<ArgSpec, 0> k_chrome_skip_args{};
constexpr std::array k_clear_api_key_args{ArgSpec{"provider", string}};
constexpr std::array<ArgSpec, 0> k_clipboard_paths_args{};
constexpr std::array<ArgSpec, 0> k_close_project_args{};
constexpr std::array<ArgSpec, 0> k_computer_name_args{};
constexpr std::array k_connectors_add_args{
    ArgSpec{"catalog", string},
    ArgSpec{"values", record, "ConnectorFormValues"},
};
constexpr std::array<ArgSpec, 0> k_connectors_cancel_sign_in_args{};
constexpr std::array<ArgSpec, 0> k_connectors_catalog_args{};
constexpr std::array<ArgSpec, 0> k_connectors_for_chat_args{};
constexpr std::array<ArgSpec, 0> k_connectors_list_args{};
constexpr std::array k_connectors_remove_args{ArgSpec{"id", string}};
constexpr std::array k_connectors_restart_args{ArgSpec{"id", string}};
constexpr std::array k_connectors_set_enabled_args{ArgSpec{"id", string}, ArgSpec{"on", bool_}};
constexpr std::array k_connectors_sign_in_args{ArgSpec{"id", string}};
constexpr std::array k_connectors_sign_out_args{ArgSpec{"id", string}};
constexpr std::array<ArgSpec, 0> k_control_prompt_seen_args{};
constexpr std::array k_copy_image_to_clipboard_args{ArgSpec{"path", string}};
constexpr std::array k_create_folder_args{ArgSpec{"parent", string}, ArgSpec{"name", string}};
constexpr std::array k_create_project_args{
    ArgSpec{"parent", string},
    ArgSpec{"name", string},
    ArgSpec{"openExisting", opt_bool},
};
constexpr std::array k_create_project_from_template_args{ArgSpec{"id", string}};
constexpr std::array<ArgSpec, 0> k_cu_cursor_args{};
constexpr std::array<ArgSpec, 0> k_cu_quiet_args{};
constexpr std::array<ArgSpec, 0> k_cu_ready_args{};
constexpr std::array<ArgSpec, 0> k_cu_screens_args{};
constexpr std::array<ArgSpec, 0> k_cu_stop_args{};
constexpr std::array k_cu_stop_area_args{ArgSpec{"x", i64}, ArgSpec{"y", i64}, ArgSpec{"width", u32},
                                         ArgSpec{"height", u32}};
constexpr std::array<ArgSpec, 0> k_current_project_args{};
constexpr std::array<ArgSpec, 0> k_custom_providers_args{};
constexpr std::array k_debug_log_args{ArgSpec{"message", string}};
constexpr std::array k_delete_all_threads_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"side", opt_string},
};
constexpr std::array k_delete_thread_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"id", string},
    ArgSpec{"side", opt_string},
};
constexpr std::array k_expo_detect_args{ArgSpec{"path", string}};
constexpr std::array k_expo_start_args{ArgSpec{"path", string}, ArgSpec{"tunnel", bool_}};
constexpr std::array<ArgSpec, 0> k_expo_status_args{};
constexpr std::array<ArgSpec, 0> k_expo_stop_args{};
constexpr std::array k_folder_path_args{ArgSpec{"path", string}};
constexpr std::array k_fork_thread_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"id", string},
    ArgSpec{"side", opt_string},
};
constexpr std::array<ArgSpec, 0> k_full_control_disable_args{};
constexpr std::array<ArgSpec, 0> k_full_control_enable_args{};
constexpr std::array<ArgSpec, 0> k_full_control_status_args{};
constexpr std::array k_get_api_key_status_args{ArgSpec{"provider", string}};
constexpr std::array k_get_memory_args{ArgSpec{"scope", string}, ArgSpec{"path", opt_string}};
constexpr std::array<ArgSpec, 0> k_get_settings_args{};
constexpr std::array<ArgSpec, 0> k_host_stalls_args{};
constexpr std::array k_image_edit_args{
    ArgSpec{"path", string},
    ArgSpec{"mask", string},
    ArgSpec{"prompt", string},
};
constexpr std::array k_image_erase_args{ArgSpec{"path", string}, ArgSpec{"mask", string}};
constexpr std::array k_image_select_args{
    ArgSpec{"path", string},
    ArgSpec{"points", record_list, "Point"},
    ArgSpec{"tool", opt_string},
    ArgSpec{"text", opt_string},
};
constexpr std::array k_improve_prompt_args{
    ArgSpec{"draft", string},
    ArgSpec{"kind", string},
    ArgSpec{"project", opt_string},
    ArgSpec{"provider", opt_string},
    ArgSpec{"model", opt_string},
    ArgSpec{"ask", bool_},
};
constexpr std::array k_link_preview_args{ArgSpec{"url", string}};
constexpr std::array k_list_threads_args{ArgSpec{"project", opt_string}, ArgSpec{"side", opt_string}};
constexpr std::array k_load_thread_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"id", string},
    ArgSpec{"side", opt_string},
};
constexpr std::array<ArgSpec, 0> k_mac_temporary_place_args{};
constexpr std::array k_measures_speed_args{ArgSpec{"model", string}};
constexpr std::array k_mods_delete_command_args{ArgSpec{"name", string}};
constexpr std::array k_mods_delete_mode_args{ArgSpec{"id", string}};
constexpr std::array<ArgSpec, 0> k_mods_get_args{};
constexpr std::array k_mods_save_command_args{
    ArgSpec{"previous", opt_string},
    ArgSpec{"command", record, "CustomCommand"},
};
constexpr std::array k_mods_save_mode_args{ArgSpec{"mode", record, "CustomMode"}};
constexpr std::array k_open_external_args{ArgSpec{"url", string}};
constexpr std::array k_open_project_args{ArgSpec{"path", string}};
constexpr std::array k_paint_title_bar_args{
    ArgSpec{"background", string},
    ArgSpec{"text", string},
    ArgSpec{"dark", bool_},
};
constexpr std::array k_pane_browser_bounds_args{
    ArgSpec{"x", f64},
    ArgSpec{"y", f64},
    ArgSpec{"width", f64},
    ArgSpec{"height", f64},
};
constexpr std::array<ArgSpec, 0> k_pane_browser_close_args{};
constexpr std::array k_pane_browser_device_args{
    ArgSpec{"device", string},
    ArgSpec{"width", f64},
    ArgSpec{"height", f64},
};
constexpr std::array<ArgSpec, 0> k_pane_browser_devices_args{};
constexpr std::array k_pane_browser_history_args{ArgSpec{"action", string}};
constexpr std::array k_pane_browser_muted_args{ArgSpec{"muted", bool_}};
constexpr std::array k_pane_browser_navigate_args{ArgSpec{"url", string}};
constexpr std::array k_pane_browser_open_args{
    ArgSpec{"url", string},
    ArgSpec{"x", f64},
    ArgSpec{"y", f64},
    ArgSpec{"width", f64},
    ArgSpec{"height", f64},
};
constexpr std::array k_pane_browser_overlay_args{ArgSpec{"visible", bool_}};
constexpr std::array k_pane_browser_paused_args{ArgSpec{"paused", bool_}};
constexpr std::array<ArgSpec, 0> k_pane_browser_png_args{};
constexpr std::array<ArgSpec, 0> k_pane_browser_release_args{};
constexpr std::array<ArgSpec, 0> k_pane_browser_state_args{};
constexpr std::array k_pane_browser_theme_args{ArgSpec{"background", string}, ArgSpec{"dark", bool_}};
constexpr std::array k_pane_browser_visible_args{ArgSpec{"visible", bool_}};
constexpr std::array<ArgSpec, 0> k_pane_design_poll_args{};
constexpr std::array k_pane_design_set_args{ArgSpec{"on", bool_}};
constexpr std::array k_pane_design_shot_args{
    ArgSpec{"x", f64},
    ArgSpec{"y", f64},
    ArgSpec{"width", f64},
    ArgSpec{"height", f64},
};
constexpr std::array<ArgSpec, 0> k_paste_clipboard_image_args{};
constexpr std::array k_path_target_args{ArgSpec{"path", string}, ArgSpec{"project", opt_string}};
constexpr std::array<ArgSpec, 0> k_pi_catalog_args{};
constexpr std::array k_pi_install_many_args{ArgSpec{"sources", string_list}};
constexpr std::array k_pi_install_package_args{ArgSpec{"source", string}};
constexpr std::array k_pi_remove_package_args{ArgSpec{"source", string}};
constexpr std::array<ArgSpec, 0> k_pi_status_args{};
constexpr std::array k_pi_ui_response_args{
    ArgSpec{"id", string},
    ArgSpec{"answer", any},
};
constexpr std::array<ArgSpec, 0> k_pick_file_path_args{};
constexpr std::array<ArgSpec, 0> k_pick_file_paths_args{};
constexpr std::array<ArgSpec, 0> k_pick_files_args{};
constexpr std::array k_pick_folder_args{ArgSpec{"title", opt_string}, ArgSpec{"start", opt_string}};
constexpr std::array k_pick_studio_model_args{ArgSpec{"id", opt_string}};
constexpr std::array k_pin_project_args{ArgSpec{"path", string}, ArgSpec{"pinned", bool_}};
constexpr std::array<ArgSpec, 0> k_prepare_update_install_args{};
constexpr std::array k_preview_route_args{ArgSpec{"path", string}};
constexpr std::array<ArgSpec, 0> k_preview_server_url_args{};
constexpr std::array k_preview_shot_args{
    ArgSpec{"rect", record, "ShotRect"},
    ArgSpec{"viewport", record, "ViewSize"},
    ArgSpec{"stage", opt_record, "ShotRect"},
    ArgSpec{"maxWidth", opt_u32},
};
constexpr std::array<ArgSpec, 0> k_project_list_args{};
constexpr std::array k_project_safety_hints_args{ArgSpec{"path", string}};
constexpr std::array<ArgSpec, 0> k_projects_home_args{};
constexpr std::array k_provider_models_args{ArgSpec{"provider", string}, ArgSpec{"key", opt_string}};
constexpr std::array k_read_file_preview_args{ArgSpec{"path", string}, ArgSpec{"folder", opt_string}};
constexpr std::array k_read_image_data_url_args{ArgSpec{"path", string}};
constexpr std::array k_read_image_preview_args{ArgSpec{"path", string}};
constexpr std::array k_relocate_project_args{ArgSpec{"from", string}, ArgSpec{"to", string}};
constexpr std::array k_remove_chat_group_file_args{ArgSpec{"group", string}, ArgSpec{"name", string}};
constexpr std::array k_remove_custom_provider_args{ArgSpec{"id", string}};
constexpr std::array k_remove_recent_project_args{ArgSpec{"path", string}};
constexpr std::array k_rename_project_args{ArgSpec{"path", string}, ArgSpec{"name", string}};
constexpr std::array k_rename_project_folder_args{ArgSpec{"path", string}, ArgSpec{"name", string}};
constexpr std::array k_rename_thread_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"id", string},
    ArgSpec{"title", string},
    ArgSpec{"side", opt_string},
};
constexpr std::array k_restore_checkpoint_args{ArgSpec{"sessionId", string}};
constexpr std::array k_reveal_path_args{ArgSpec{"path", string}};
constexpr std::array k_run_active_args{ArgSpec{"sessionId", string}};
constexpr std::array k_run_agent_cmd_args{ArgSpec{"args", record, "RunAgentArgs"}};
constexpr std::array k_save_api_key_args{ArgSpec{"provider", string}, ArgSpec{"key", string}};
constexpr std::array k_save_attachment_args{ArgSpec{"name", string}, ArgSpec{"dataBase64", string}};
constexpr std::array k_save_custom_provider_args{
    ArgSpec{"provider", record, "CustomProvider"},
    ArgSpec{"key", opt_string},
};
constexpr std::array k_save_image_as_args{
    ArgSpec{"source", string},
    ArgSpec{"suggestedName", opt_string},
};
constexpr std::array k_save_pptx_as_args{ArgSpec{"markdown", string}, ArgSpec{"suggestedName", string}};
constexpr std::array k_save_settings_args{
    ArgSpec{"provider", string},
    ArgSpec{"model", string},
    ArgSpec{"baseUrl", opt_string},
    ArgSpec{"maxIterations", u32},
    ArgSpec{"theme", opt_string},
    ArgSpec{"permission", opt_string},
    ArgSpec{"workspaceDir", opt_string},
    ArgSpec{"agentMode", opt_string},
    ArgSpec{"reasoningEffort", opt_string},
    ArgSpec{"keepRunningInTray", opt_bool},
    ArgSpec{"fastMode", opt_bool},
    ArgSpec{"fusion", opt_bool},
};
constexpr std::array k_save_text_as_args{
    ArgSpec{"text", string},
    ArgSpec{"suggestedName", string},
    ArgSpec{"title", string},
};
constexpr std::array k_save_thread_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"thread", any},
    ArgSpec{"side", opt_string},
};
constexpr std::array k_save_word_as_args{ArgSpec{"markdown", string}, ArgSpec{"suggestedName", string}};
constexpr std::array k_save_xlsx_as_args{ArgSpec{"markdown", string}, ArgSpec{"suggestedName", string}};
constexpr std::array k_screen_frame_args{
    ArgSpec{"source", opt_string},
    ArgSpec{"maxWidth", opt_u32},
    ArgSpec{"quality", opt_u8},
};
constexpr std::array<ArgSpec, 0> k_screen_sources_args{};
constexpr std::array k_search_threads_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"side", opt_string},
    ArgSpec{"query", string},
};
constexpr std::array k_set_alias_labels_args{ArgSpec{"entries", record_list, "AliasLabelInput"}};
constexpr std::array k_set_alias_multiples_args{ArgSpec{"entries", record_list, "AliasMultipleInput"}};
constexpr std::array k_set_alias_paces_args{ArgSpec{"entries", record_list, "AliasPaceInput"}};
constexpr std::array k_set_alias_routes_args{ArgSpec{"routes", record_list, "AliasRoute"}};
constexpr std::array k_set_approval_args{ArgSpec{"level", string}};
constexpr std::array k_set_ask_wait_args{ArgSpec{"minutes", u32}};
constexpr std::array k_set_backup_route_args{
    ArgSpec{"provider", opt_string},
    ArgSpec{"model", opt_string},
    ArgSpec{"key", opt_string},
    ArgSpec{"primaryFull", bool_},
};
constexpr std::array k_set_chat_groups_args{ArgSpec{"groups", record_list, "ChatGroup"}};
constexpr std::array k_set_cu_look_args{ArgSpec{"look", string}};
constexpr std::array k_set_diagrams_args{ArgSpec{"on", bool_}};
constexpr std::array k_set_house_settings_args{ArgSpec{"entries", record_list, "HouseSettingsInput"}};
constexpr std::array k_set_memory_args{
    ArgSpec{"scope", string},
    ArgSpec{"path", opt_string},
    ArgSpec{"text", string},
    ArgSpec{"base", opt_string},
};
constexpr std::array k_set_project_prefs_args{
    ArgSpec{"path", string},
    ArgSpec{"prefs", record, "ProjectPrefs"},
};
constexpr std::array k_set_prompt_suggestions_args{ArgSpec{"on", bool_}};
constexpr std::array k_set_reply_length_args{ArgSpec{"length", string}};
constexpr std::array k_set_runtime_key_args{ArgSpec{"provider", string}, ArgSpec{"key", opt_string}};
constexpr std::array k_set_swarm_workers_args{ArgSpec{"workers", u32}, ArgSpec{"auto", opt_bool}};
constexpr std::array k_set_thread_flags_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"id", string},
    ArgSpec{"pinned", opt_bool},
    ArgSpec{"archived", opt_bool},
    ArgSpec{"group", opt_string},
    ArgSpec{"side", opt_string},
};
constexpr std::array k_show_image_args{ArgSpec{"path", string}, ArgSpec{"project", opt_string}};
constexpr std::array k_show_path_in_folder_args{ArgSpec{"path", string}, ArgSpec{"project", opt_string}};
constexpr std::array k_simplify_diagram_args{
    ArgSpec{"code", string},
    ArgSpec{"provider", opt_string},
    ArgSpec{"model", opt_string},
};
constexpr std::array k_site_icon_args{ArgSpec{"host", string}};
constexpr std::array k_skills_delete_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"scope", string},
    ArgSpec{"name", string},
};
constexpr std::array k_skills_get_args{ArgSpec{"project", opt_string}, ArgSpec{"name", string}};
constexpr std::array k_skills_import_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"scope", string},
    ArgSpec{"source", string},
};
constexpr std::array k_skills_list_args{ArgSpec{"project", opt_string}};
constexpr std::array k_skills_save_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"scope", string},
    ArgSpec{"name", string},
    ArgSpec{"description", string},
    ArgSpec{"instructions", string},
};
constexpr std::array k_skills_set_enabled_args{
    ArgSpec{"project", opt_string},
    ArgSpec{"scope", string},
    ArgSpec{"name", string},
    ArgSpec{"on", bool_},
};
constexpr std::array<ArgSpec, 0> k_speech_cancel_args{};
constexpr std::array<ArgSpec, 0> k_speech_start_args{};
constexpr std::array<ArgSpec, 0> k_speech_stop_args{};
constexpr std::array<ArgSpec, 0> k_started_in_tray_args{};
constexpr std::array<ArgSpec, 0> k_startup_notices_args{};
constexpr std::array k_steer_agent_args{
    ArgSpec{"sessionId", string},
    ArgSpec{"id", string},
    ArgSpec{"prompt", string},
    ArgSpec{"attachments", opt_record_list, "Attachment"},
};
constexpr std::array k_stop_agent_args{ArgSpec{"sessionId", opt_string}};
constexpr std::array<ArgSpec, 0> k_studio_models_args{};
constexpr std::array k_suggest_next_prompt_args{
    ArgSpec{"provider", opt_string},
    ArgSpec{"model", opt_string},
    ArgSpec{"asked", string_list},
    ArgSpec{"replyEnd", string},
};
constexpr std::array<ArgSpec, 0> k_template_list_args{};
constexpr std::array k_term_available_args{ArgSpec{"shell", string}};
constexpr std::array<ArgSpec, 0> k_term_cli_transcript_args{};
constexpr std::array k_term_close_args{ArgSpec{"id", u32}};
constexpr std::array k_term_open_args{
    ArgSpec{"shell", string},
    ArgSpec{"cols", u16},
    ArgSpec{"rows", u16},
    ArgSpec{"handoff", opt_string},
};
constexpr std::array<ArgSpec, 0> k_term_reset_args{};
constexpr std::array k_term_resize_args{ArgSpec{"id", u32}, ArgSpec{"cols", u16}, ArgSpec{"rows", u16}};
constexpr std::array k_term_write_args{ArgSpec{"id", u32}, ArgSpec{"data", string}};
constexpr std::array k_test_connection_args{ArgSpec{"model", opt_string}};
constexpr std::array k_transcribe_audio_args{ArgSpec{"base64", string}, ArgSpec{"mime", string}};
constexpr std::array<ArgSpec, 0> k_tray_available_args{};
constexpr std::array k_ui_beat_args{
    ArgSpec{"chat", opt_string},
    ArgSpec{"project", opt_string},
    ArgSpec{"stats", opt_record, "PageStats"},
};
constexpr std::array<ArgSpec, 0> k_ui_recovered_args{};
constexpr std::array k_ui_recovery_log_args{ArgSpec{"count", opt_u64}};
constexpr std::array<ArgSpec, 0> k_update_self_install_args{};
constexpr std::array<ArgSpec, 0> k_update_starting_args{};
constexpr std::array k_usage_mark_reported_args{ArgSpec{"used", u64}, ArgSpec{"at", u64}};
constexpr std::array k_usage_rates_args{ArgSpec{"models", string_list}};
constexpr std::array<ArgSpec, 0> k_usage_report_due_args{};
constexpr std::array k_usage_set_account_args{ArgSpec{"account", opt_string}};
constexpr std::array<ArgSpec, 0> k_usage_summary_args{};
constexpr std::array k_workspace_tree_args{ArgSpec{"folder", opt_string}};

constexpr std::array<CommandSpec, 240> k_commands{{
    {"add_chat_group_files", async, "threads", k_add_chat_group_files_args},
    {"agent_answer", async, "agent", k_agent_answer_args},
    {"agent_confirm", async, "agent", k_agent_confirm_args},
    {"allow_media", sync, "settings", k_allow_media_args},
    {"api_key_state", async, "settings", k_api_key_state_args},
    {"attach_files", async, "docs", k_attach_files_args},
    {"battle_discard", async, "jobs", k_battle_discard_args},
    {"battle_keep", async, "jobs", k_battle_keep_args},
    {"battle_start", async, "jobs", k_battle_start_args},
    {"brain_build", async, "knowledge", k_brain_build_args},
    {"brain_file", async, "knowledge", k_brain_file_args},
    {"brain_graph_status", async, "knowledge", k_brain_graph_status_args},
    {"brain_prepare", sync, "knowledge", k_brain_prepare_args},
    {"brain_status", sync, "knowledge", k_brain_status_args},
    {"brain_view", async, "knowledge", k_brain_view_args},
    {"bridge_active", sync, "bridge", k_bridge_active_args},
    {"bridge_agents", async, "bridge", k_bridge_agents_args},
    {"bridge_answer", sync, "bridge", k_bridge_answer_args},
    {"bridge_auth_cancel", sync, "bridge", k_bridge_auth_cancel_args},
    {"bridge_auth_input", async, "bridge", k_bridge_auth_input_args},
    {"bridge_auth_resize", sync, "bridge", k_bridge_auth_resize_args},
    {"bridge_close", async, "bridge", k_bridge_close_args},
    {"bridge_copy_diff", async, "bridge", k_bridge_copy_diff_args},
    {"bridge_copy_discard", async, "bridge", k_bridge_copy_discard_args},
    {"bridge_copy_keep", async, "bridge", k_bridge_copy_keep_args},
    {"bridge_copy_possible", async, "bridge", k_bridge_copy_possible_args},
    {"bridge_copy_start", async, "bridge", k_bridge_copy_start_args},
    {"bridge_copy_status", async, "bridge", k_bridge_copy_status_args},
    {"bridge_drivers", sync, "bridge", k_bridge_drivers_args},
    {"bridge_local_servers", async, "bridge", k_bridge_local_servers_args},
    {"bridge_models", async, "bridge", k_bridge_models_args},
    {"bridge_provider_limits", async, "bridge", k_bridge_provider_limits_args},
    {"bridge_providers", async, "bridge", k_bridge_providers_args},
    {"bridge_run", async, "bridge", k_bridge_run_args},
    {"bridge_save_providers", async, "bridge", k_bridge_save_providers_args},
    {"bridge_sign_in", async, "bridge", k_bridge_sign_in_args},
    {"bridge_sign_out", async, "bridge", k_bridge_sign_out_args},
    {"bridge_stop", async, "bridge", k_bridge_stop_args},
    {"bridge_update", async, "bridge", k_bridge_update_args},
    {"bridge_usage_summary", async, "bridge", k_bridge_usage_summary_args},
    {"browse_dirs", async, "commands", k_browse_dirs_args},
    {"browser_result", sync, "pane", k_browser_result_args},
    {"capture_pane_png", async, "pane", k_capture_pane_png_args},
    {"chat_group_files", async, "threads", k_chat_group_files_args},
    {"chat_groups", async, "threads", k_chat_groups_args},
    {"check_project_name", async, "commands", k_check_project_name_args},
    {"checkpoint_changes", async, "threads", k_checkpoint_changes_args},
    {"chrome_allow_extension", sync, "chrome", k_chrome_allow_extension_args},
    {"chrome_caption", sync, "chrome", k_chrome_caption_args},
    {"chrome_cloud", sync, "chrome", k_chrome_cloud_args},
    {"chrome_cloud_frame", sync, "chrome", k_chrome_cloud_frame_args},
    {"chrome_open", sync, "chrome", k_chrome_open_args},
    {"chrome_panel", sync, "chrome", k_chrome_panel_args},
    {"chrome_skip", sync, "chrome", k_chrome_skip_args},
    {"clear_api_key", sync, "settings", k_clear_api_key_args},
    {"clipboard_paths", sync, "docs", k_clipboard_paths_args},
    {"close_project", sync, "commands", k_close_project_args},
    {"computer_name", sync, "app", k_computer_name_args},
    {"connectors_add", async, "mcp", k_connectors_add_args},
    {"connectors_cancel_sign_in", sync, "mcp", k_connectors_cancel_sign_in_args},
    {"connectors_catalog", sync, "mcp", k_connectors_catalog_args},
    {"connectors_for_chat", sync, "mcp", k_connectors_for_chat_args},
    {"connectors_list", async, "mcp", k_connectors_list_args},
    {"connectors_remove", async, "mcp", k_connectors_remove_args},
    {"connectors_restart", async, "mcp", k_connectors_restart_args},
    {"connectors_set_enabled", async, "mcp", k_connectors_set_enabled_args},
    {"connectors_sign_in", async, "mcp", k_connectors_sign_in_args},
    {"connectors_sign_out", async, "mcp", k_connectors_sign_out_args},
    {"control_prompt_seen", sync, "commands", k_control_prompt_seen_args},
    {"copy_image_to_clipboard", async, "docs", k_copy_image_to_clipboard_args},
    {"create_folder", sync, "commands", k_create_folder_args},
    {"create_project", sync, "commands", k_create_project_args},
    {"create_project_from_template", sync, "commands", k_create_project_from_template_args},
    {"cu_cursor", sync, "desktop", k_cu_cursor_args},
    {"cu_quiet", sync, "desktop", k_cu_quiet_args},
    {"cu_ready", sync, "desktop", k_cu_ready_args},
    {"cu_screens", sync, "desktop", k_cu_screens_args},
    {"cu_stop", sync, "desktop", k_cu_stop_args},
    {"cu_stop_area", sync, "desktop", k_cu_stop_area_args},
    {"current_project", sync, "commands", k_current_project_args},
    {"custom_providers", sync, "settings", k_custom_providers_args},
    {"debug_log", sync, "app", k_debug_log_args},
    {"delete_all_threads", async, "threads", k_delete_all_threads_args},
    {"delete_thread", async, "threads", k_delete_thread_args},
    {"expo_detect", async, "pane", k_expo_detect_args},
    {"expo_start", async, "pane", k_expo_start_args},
    {"expo_status", async, "pane", k_expo_status_args},
    {"expo_stop", async, "pane", k_expo_stop_args},
    {"folder_path", async, "commands", k_folder_path_args},
    {"fork_thread", async, "threads", k_fork_thread_args},
    {"full_control_disable", async, "desktop", k_full_control_disable_args},
    {"full_control_enable", async, "desktop", k_full_control_enable_args},
    {"full_control_status", async, "desktop", k_full_control_status_args},
    {"get_api_key_status", async, "settings", k_get_api_key_status_args},
    {"get_memory", async, "knowledge", k_get_memory_args},
    {"get_settings", async, "settings", k_get_settings_args},
    {"host_stalls", async, "app", k_host_stalls_args},
    {"image_edit", async, "media", k_image_edit_args},
    {"image_erase", async, "media", k_image_erase_args},
    {"image_select", async, "media", k_image_select_args},
    {"improve_prompt", async, "agent", k_improve_prompt_args},
    {"link_preview", async, "chrome", k_link_preview_args},
    {"list_threads", async, "threads", k_list_threads_args},
    {"load_thread", async, "threads", k_load_thread_args},
    {"mac_temporary_place", sync, "app", k_mac_temporary_place_args},
    {"measures_speed", sync, "agent", k_measures_speed_args},
    {"mods_delete_command", async, "knowledge", k_mods_delete_command_args},
    {"mods_delete_mode", async, "knowledge", k_mods_delete_mode_args},
    {"mods_get", async, "knowledge", k_mods_get_args},
    {"mods_save_command", async, "knowledge", k_mods_save_command_args},
    {"mods_save_mode", async, "knowledge", k_mods_save_mode_args},
    {"open_external", sync, "app", k_open_external_args},
    {"open_project", sync, "commands", k_open_project_args},
    {"paint_title_bar", sync, "settings", k_paint_title_bar_args},
    {"pane_browser_bounds", async, "pane", k_pane_browser_bounds_args},
    {"pane_browser_close", async, "pane", k_pane_browser_close_args},
    {"pane_browser_device", async, "pane", k_pane_browser_device_args},
    {"pane_browser_devices", sync, "pane", k_pane_browser_devices_args},
    {"pane_browser_history", async, "pane", k_pane_browser_history_args},
    {"pane_browser_muted", async, "pane", k_pane_browser_muted_args},
    {"pane_browser_navigate", async, "pane", k_pane_browser_navigate_args},
    {"pane_browser_open", async, "pane", k_pane_browser_open_args},
    {"pane_browser_overlay", async, "pane", k_pane_browser_overlay_args},
    {"pane_browser_paused", async, "pane", k_pane_browser_paused_args},
    {"pane_browser_png", async, "pane", k_pane_browser_png_args},
    {"pane_browser_release", sync, "pane", k_pane_browser_release_args},
    {"pane_browser_state", async, "pane", k_pane_browser_state_args},
    {"pane_browser_theme", async, "pane", k_pane_browser_theme_args},
    {"pane_browser_visible", async, "pane", k_pane_browser_visible_args},
    {"pane_design_poll", async, "pane", k_pane_design_poll_args},
    {"pane_design_set", async, "pane", k_pane_design_set_args},
    {"pane_design_shot", async, "pane", k_pane_design_shot_args},
    {"paste_clipboard_image", async, "docs", k_paste_clipboard_image_args},
    {"path_target", async, "approval", k_path_target_args},
    {"pi_catalog", async, "engine", k_pi_catalog_args},
    {"pi_install_many", async, "engine", k_pi_install_many_args},
    {"pi_install_package", async, "engine", k_pi_install_package_args},
    {"pi_remove_package", async, "engine", k_pi_remove_package_args},
    {"pi_status", async, "engine", k_pi_status_args},
    {"pi_ui_response", async, "agent", k_pi_ui_response_args},
    {"pick_file_path", async, "commands", k_pick_file_path_args},
    {"pick_file_paths", async, "commands", k_pick_file_paths_args},
    {"pick_files", async, "commands", k_pick_files_args},
    {"pick_folder", async, "commands", k_pick_folder_args},
    {"pick_studio_model", sync, "media", k_pick_studio_model_args},
    {"pin_project", sync, "commands", k_pin_project_args},
    {"prepare_update_install", async, "app", k_prepare_update_install_args},
    {"preview_route", async, "pane", k_preview_route_args},
    {"preview_server_url", sync, "pane", k_preview_server_url_args},
    {"preview_shot", async, "pane", k_preview_shot_args},
    {"project_list", sync, "commands", k_project_list_args},
    {"project_safety_hints", async, "commands", k_project_safety_hints_args},
    {"projects_home", sync, "commands", k_projects_home_args},
    {"provider_models", async, "llm", k_provider_models_args},
    {"read_file_preview", async, "threads", k_read_file_preview_args},
    {"read_image_data_url", async, "media", k_read_image_data_url_args},
    {"read_image_preview", async, "media", k_read_image_preview_args},
    {"relocate_project", sync, "commands", k_relocate_project_args},
    {"remove_chat_group_file", async, "threads", k_remove_chat_group_file_args},
    {"remove_custom_provider", sync, "settings", k_remove_custom_provider_args},
    {"remove_recent_project", sync, "commands", k_remove_recent_project_args},
    {"rename_project", sync, "commands", k_rename_project_args},
    {"rename_project_folder", sync, "commands", k_rename_project_folder_args},
    {"rename_thread", async, "threads", k_rename_thread_args},
    {"restore_checkpoint", async, "threads", k_restore_checkpoint_args},
    {"reveal_path", async, "approval", k_reveal_path_args},
    {"run_active", async, "agent", k_run_active_args},
    {"run_agent_cmd", async, "agent", k_run_agent_cmd_args},
    {"save_api_key", async, "settings", k_save_api_key_args},
    {"save_attachment", async, "docs", k_save_attachment_args},
    {"save_custom_provider", sync, "settings", k_save_custom_provider_args},
    {"save_image_as", async, "docs", k_save_image_as_args},
    {"save_pptx_as", async, "docs", k_save_pptx_as_args},
    {"save_settings", async, "settings", k_save_settings_args},
    {"save_text_as", async, "docs", k_save_text_as_args},
    {"save_thread", async, "threads", k_save_thread_args},
    {"save_word_as", async, "docs", k_save_word_as_args},
    {"save_xlsx_as", async, "docs", k_save_xlsx_as_args},
    {"screen_frame", async, "desktop", k_screen_frame_args},
    {"screen_sources", async, "desktop", k_screen_sources_args},
    {"search_threads", async, "threads", k_search_threads_args},
    {"set_alias_labels", sync, "settings", k_set_alias_labels_args},
    {"set_alias_multiples", sync, "settings", k_set_alias_multiples_args},
    {"set_alias_paces", sync, "settings", k_set_alias_paces_args},
    {"set_alias_routes", sync, "settings", k_set_alias_routes_args},
    {"set_approval", sync, "settings", k_set_approval_args},
    {"set_ask_wait", sync, "commands", k_set_ask_wait_args},
    {"set_backup_route", sync, "settings", k_set_backup_route_args},
    {"set_chat_groups", async, "threads", k_set_chat_groups_args},
    {"set_cu_look", sync, "settings", k_set_cu_look_args},
    {"set_diagrams", sync, "settings", k_set_diagrams_args},
    {"set_house_settings", sync, "settings", k_set_house_settings_args},
    {"set_memory", async, "knowledge", k_set_memory_args},
    {"set_project_prefs", sync, "commands", k_set_project_prefs_args},
    {"set_prompt_suggestions", sync, "commands", k_set_prompt_suggestions_args},
    {"set_reply_length", sync, "settings", k_set_reply_length_args},
    {"set_runtime_key", sync, "settings", k_set_runtime_key_args},
    {"set_swarm_workers", sync, "commands", k_set_swarm_workers_args},
    {"set_thread_flags", async, "threads", k_set_thread_flags_args},
    {"show_image", async, "approval", k_show_image_args},
    {"show_path_in_folder", async, "approval", k_show_path_in_folder_args},
    {"simplify_diagram", async, "agent", k_simplify_diagram_args},
    {"site_icon", async, "chrome", k_site_icon_args},
    {"skills_delete", async, "knowledge", k_skills_delete_args},
    {"skills_get", async, "knowledge", k_skills_get_args},
    {"skills_import", async, "knowledge", k_skills_import_args},
    {"skills_list", async, "knowledge", k_skills_list_args},
    {"skills_save", async, "knowledge", k_skills_save_args},
    {"skills_set_enabled", async, "knowledge", k_skills_set_enabled_args},
    {"speech_cancel", async, "media", k_speech_cancel_args},
    {"speech_start", async, "media", k_speech_start_args},
    {"speech_stop", async, "media", k_speech_stop_args},
    {"started_in_tray", sync, "app", k_started_in_tray_args},
    {"startup_notices", sync, "app", k_startup_notices_args},
    {"steer_agent", async, "agent", k_steer_agent_args},
    {"stop_agent", async, "agent", k_stop_agent_args},
    {"studio_models", sync, "media", k_studio_models_args},
    {"suggest_next_prompt", async, "agent", k_suggest_next_prompt_args},
    {"template_list", sync, "commands", k_template_list_args},
    {"term_available", sync, "jobs", k_term_available_args},
    {"term_cli_transcript", async, "jobs", k_term_cli_transcript_args},
    {"term_close", sync, "jobs", k_term_close_args},
    {"term_open", sync, "commands", k_term_open_args},
    {"term_reset", sync, "jobs", k_term_reset_args},
    {"term_resize", sync, "jobs", k_term_resize_args},
    {"term_write", sync, "jobs", k_term_write_args},
    {"test_connection", async, "settings", k_test_connection_args},
    {"transcribe_audio", async, "media", k_transcribe_audio_args},
    {"tray_available", sync, "app", k_tray_available_args},
    {"ui_beat", async, "app", k_ui_beat_args},
    {"ui_recovered", sync, "app", k_ui_recovered_args},
    {"ui_recovery_log", async, "app", k_ui_recovery_log_args},
    {"update_self_install", sync, "app", k_update_self_install_args},
    {"update_starting", sync, "app", k_update_starting_args},
    {"usage_mark_reported", async, "usage", k_usage_mark_reported_args},
    {"usage_rates", sync, "settings", k_usage_rates_args},
    {"usage_report_due", async, "usage", k_usage_report_due_args},
    {"usage_set_account", async, "usage", k_usage_set_account_args},
    {"usage_summary", async, "usage", k_usage_summary_args},
    {"workspace_tree", async, "commands", k_workspace_tree_args},
}};

// The window, process, notification, start-at-login and updater commands the page sends in
// the "plugin:{plugin}|{command}" form. They are answered like every other command; they
// are not part of the inventory above.
constexpr std::array<ArgSpec, 0> k_plugin_none_args{};
constexpr std::array k_plugin_exit_args{ArgSpec{"code", OptI64}};
constexpr std::array k_plugin_notify_args{ArgSpec{"title", opt_string}, ArgSpec{"body", opt_string}};

constexpr std::array<CommandSpec, 17> k_plugin_commands{{
    {"plugin:autostart|disable", sync, "shell", k_plugin_none_args},
    {"plugin:autostart|enable", sync, "shell", k_plugin_none_args},
    {"plugin:autostart|is_enabled", sync, "shell", k_plugin_none_args},
    {"plugin:notification|is_permission_granted", sync, "shell", k_plugin_none_args},
    {"plugin:notification|notify", async, "shell", k_plugin_notify_args},
    {"plugin:notification|request_permission", sync, "shell", k_plugin_none_args},
    {"plugin:process|exit", sync, "shell", k_plugin_exit_args},
    {"plugin:process|restart", sync, "shell", k_plugin_none_args},
    {"plugin:updater|check", async, "app", k_plugin_none_args},
    {"plugin:updater|install", async, "app", k_plugin_none_args},
    {"plugin:window|center", sync, "shell", k_plugin_none_args},
    {"plugin:window|close", sync, "shell", k_plugin_none_args},
    {"plugin:window|focus", sync, "shell", k_plugin_none_args},
    {"plugin:window|hide", sync, "shell", k_plugin_none_args},
    {"plugin:window|set_focus", sync, "shell", k_plugin_none_args},
    {"plugin:window|show", sync, "shell", k_plugin_none_args},
    {"plugin:window|unminimize", sync, "shell", k_plugin_none_args},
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
