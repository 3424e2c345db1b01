/*
 * Defines one constant C string per documented client method and query, written as
 * reStructuredText-style field lists (:param, :returns). Each return code is written by the Python
 * name enums.cpp registers, and the parameter keys follow what params.cpp accepts, so the texts
 * must change along with those files. Most texts are raw literals, whose line breaks and
 * indentation become part of the text. The four server-query texts share their list of result
 * codes through a macro spliced between literals and undefined at the end, so it does not reach
 * files that include this header.
 */
#pragma once

// The texts `help(pelmora.Quorvel)` shows.
namespace pelmora::docstrings {

// Raw literals keep their line breaks and indentation verbatim, so continuation lines are indented
// four spaces to stay inside the item they continue. The closing delimiter sits right after the
// last word, so the text has no trailing newline.
inline constexpr const char* INIT = R"(Constructor: makes a client of the basecall server at the given address. Nothing
connects until connect() is called.

:param address: The address the basecall server is listening to.
:param config: The name of the configuration to use on the server: either a
    config file name, or a model set: a canonical basecall model, a '|', a
    comma-separated list of zero or more base-modification models, a '|', and
    an optional duplex model.
:param num_threads: The number of internal worker threads used to
    communicate with the server, from 1 to 100 (another number raises
    RuntimeError). Each has a connection of its own, and passed reads go to
    them in turn.)";

// The keys described here are among those client_set_params in params.cpp accepts through its two
// type tables, plus priority, which it handles apart. List-valued entries such as barcode_kits
// reach the client as one space-separated string. The codes match that function: already_connected
// when any client is not disconnected, and failed for an unknown key, a value that will not
// convert, or a client's refusal.
inline constexpr const char* SET_PARAMS = R"(Parameter setter for connection to the server.

:param params: A dictionary of named parameters:
    client_name (str): A name for the client, shown in the server's log entries.
    query_timeout (int): Milliseconds to wait for a server response. Default 2000.
    server_file_load_timeout (int): Seconds to wait for files to be loaded on the server. Default 180.
    pass_read_timeout (int): The wait used by pass_read when no wait is given. Default 0 (no waiting).
    connection_timeout (int): Milliseconds to wait for a connection attempt. Default 15000.
    reconnect_timeout (int): Seconds during which the client tries to reconnect after the connection broke. Default 300.
    max_message_size (int): Size of the blocks sent to the server, in samples. Default 256000.
    max_reads_queued (int): How many reads or read batches may wait to be sent. Default 20.
    max_server_read_failures (int): How often a read may be in flight at a reconnection before the client
        stops resubmitting the reads in flight. Default 10.
    priority (read_priority): The client's priority (low, medium or high). Default medium.
    move_enabled (bool): Return move data. Default False.
    barcode_kits (list of str): The barcode kits to use. Default no barcoding.
    require_barcodes_both_ends (bool): Barcodes must be found at both ends. Default False.
    enable_trim_barcodes (bool): Trim barcodes. Default False.
    trim_adapters (bool): Trim adapters. Default False.
    trim_primers (bool): Trim primers. Default False.
    align_ref (str): The index file for alignment. Default none.
    bed_file (str): The BED file for alignment. Default none.
    barcode_list (list of str): An optional list of barcodes to filter against. Default no restriction.
    pair_by_channel (bool): Cache reads by channel for duplex pairing instead of by time. Default False.
    chunk_size (int): The chunk size for basecalling in adaptive sampling (the length reads are truncated to).
    estimate_poly_a (bool): Estimate poly(A)/poly(T) tail lengths.
    poly_a_config (str): A file with a custom poly(A)/poly(T) configuration.
:returns: One of:
    success: The parameters have been set.
    already_connected: The parameters can only be changed while the client is disconnected; it is
        connected, or in the error state (see disconnect). Nothing was changed.
    failed: A key is unknown, or a value has the wrong type or cannot be used. Nothing was changed.)";

// error_state is the Python name enums.cpp gives ConnectionStatus::error. This text,
// GET_INTERNAL_STATE, CONNECT, FINISH and DISCONNECT all describe per-worker-thread behaviour,
// which depends on the num_threads given at construction.
inline constexpr const char* GET_STATUS = R"(Get the status of the client: that of its first worker thread.

:returns: One of:
    connected: The client is connected to a server.
    disconnected: The client is not connected to a server, but is functioning properly. So it
        is after finish(), and after a failed connect() of several worker threads when the
        first is not the one that failed.
    preparing_connection: A connection is being prepared, at connect() or after the connection broke.
    loading_config: The server is loading the configuration.
    loading_alignment_index: The server is loading the alignment index.
    loading_bed_file: The server is loading the BED file.
    connecting: The connection is being completed.
    error_state: An error has occurred (see get_error_message and disconnect).)";

// Short texts use ordinary literals, with \n\n for the blank line that separates the summary from
// the field list in the raw texts.
inline constexpr const char* GET_ERROR_MESSAGE = "Get the error message, if any.\n\n:returns: The current error message string, if any.";

// Adjacent literals are joined at compile time into one string. The text says each worker thread's
// JSON takes one line, so callers can split the result on newlines.
inline constexpr const char* GET_INTERNAL_STATE =
    "For diagnostics/debugging use only.\n\n:returns: A string describing the internal state of the client: "
    "one JSON text per worker thread, one per line.\n\n"
    "This information may be useful to capture if diagnosing an issue.";

// Each code named here is a result member registered in enums.cpp, so renaming a member there
// means changing its name here too. Unlike FINISH, the result reported is the failing thread's,
// not the last one that was not success.
inline constexpr const char* CONNECT = R"(Connect to basecall server: each worker thread in turn.

:returns: One of:
    success: The connection was established.
    failed: The client was already in an error state, or the attempt ended without a connection.
    already_connected: The client is already connected, or connecting.
    timed_out: The server did not answer in time.
    invalid_response: The server sent an unexpected response.
    bad_request: The request was refused (protocol versions incompatible, rejected by the client
        or by the server).
    bad_reply: The server's answer broke the protocol.
    basecall_config_unavailable: The server could not load the configuration.
    barcode_kit_unavailable: The server does not know a requested barcode kit.
    align_index_unavailable: The server could not load the alignment index.
    bed_file_unavailable: The server could not load the BED file.
    invalid_aligner_options: The server refused the aligner options.
    file_load_timeout: The server did not load its files in time.
After a result other than success and already_connected, call disconnect() before connecting
again: the worker thread that failed is left in the error state, and the threads before it
are disconnected again. The result is that worker thread's.)";

// The address is the one INIT takes as its first parameter.
inline constexpr const char* GET_ADDRESS =
    "Get the server address.\n\n:returns: The server address that was passed to the client when it was created.";

// These codes belong to pass_read_result, where read_accepted stands for PassReadResult::success
// in enums.cpp. The text names that enum so callers do not compare against result.success.
inline constexpr const char* PASS_READ = R"(Pass one read (pass_read) or a list of reads (pass_reads) to the server.

:param read: A dict describing the read (pass_reads takes a list of them). Required fields:
    read_tag (int), raw_data (numpy int16 array), read_id (str), daq_offset (float),
    daq_scaling (float), start_time (int), sampling_rate (float).
    Optional fields: channel (int), mux (int), run_id (str), sequencing_kit (str), end_reason (str).
    Duplex basecalling needs channel, mux and run_id; adapter or primer trimming needs
    sequencing_kit. Other fields are ignored.
:param wait_duration_ms: If the input queue is full, the call blocks until there is space
    or this many milliseconds have passed. Zero means the wait set by the pass_read_timeout
    parameter, which is no blocking by default. A negative wait raises ValueError.
:returns: A member of pass_read_result (not of result), one of:
    read_accepted: The read was accepted; for pass_reads, every read of the list.
    not_accepting_reads: The client is not accepting reads: it is not connected, or finish()
        was called.
    queue_full: The input queue is full.
    bad_read: The read is not valid, or its read tag is that of a read the client still
        holds. pass_reads then passes none of the list.
A key that is not text, or a number outside the range of its field, raises RuntimeError.)";

// The paragraphs stay indented four spaces under :returns:, so the whole description reads as one
// field.
inline constexpr const char* GET_COMPLETED_READS = R"(Get the reads that have been completed.

:returns: A list of lists of completed reads, empty when no reads are available. Each
    entry is a list of dicts, one dict per part of the original read, so an unsplit read
    gives a list of length 1. Each dict holds read_tag, sub_tag, priority, metadata (a dict
    of the read's fields) and datasets (a dict of raw_data and, for a called read, sequence,
    qstring and the other results).
    The parts of a split read share one copy of the raw signal: each part's raw_data is a
    read-only array of its own over it, which cannot be made writable, so one part's samples
    cannot be changed under the others; np.array() of it gives a copy of one's own. The
    raw_data of an unsplit read is an array of its own.
    Reads too short to be basecalled (under 100 samples), and reads that came back uncalled
    (see finish), have no sequence and no qstring.
    What cannot be converted of a read is left out of its dict, with a warning on the
    "pelmora" logger; the dict keeps at least read_tag, sub_tag and the read_id in metadata.
    Reads that cannot be converted at all now are returned by a later call.)";

// This timeout is in seconds, while query_timeout and the query functions' timeouts are in
// milliseconds. With several threads the last result that is not success is reported, unlike
// CONNECT, which reports the failing thread's.
inline constexpr const char* FINISH = R"(Blocks until all reads are finished processing, then ends the connection.
No more reads are accepted; connect() starts a new connection.

:param timeout: Seconds to wait; zero means no time-out. Each worker thread waits up to
    this long in turn; ending the connection can take longer.
:returns: One of:
    success: Every read came back called.
    not_ready: The time-out passed first, or reads came back uncalled (get_error_message
        says how many and why).
    failed: The connection ended in an error, or the client was in the error state.
    no_connection: The client is not connected.
With several worker threads, the result is the last one other than success. Reads that did
not come back called are returned uncalled by get_completed_reads.)";

// The summary's continuation lines start at the margin because they belong to the summary, not to
// a field item.
inline constexpr const char* DISCONNECT = R"(Put the client into the 'disconnected' state, disconnecting from the
server if needed and clearing the connection's error. This must be called after
an error before connecting again. Reads not yet back come back uncalled: they and
the completed reads not yet collected are still returned by get_completed_reads,
and get_error_message reports the uncalled ones until the next connect().

:returns: One of:
    success: The client has disconnected.
    no_connection: The client was not connected (so it is after finish, which ends the
        connection itself). With several worker threads, any one that was not connected
        gives this result.)";

// This text and the next return a tuple whose second element is a result member; success and
// no_connection are the only codes they name.
inline constexpr const char* GET_BASECALLING_CONFIG = R"(Get the basecalling config used by this client.

:returns: A tuple of a dict and a code, one of:
    success: The config was retrieved: that of the connection, or once it has ended, of
        the last one.
    no_connection: The client has not connected yet; the dict is empty.)";

inline constexpr const char* GET_ALIGNMENT_SAM_HEADER = R"(Get the SAM header of the alignment index file in use.

:returns: A tuple of the header and a code, one of:
    success: The header was retrieved: that of the connection, or once it has ended, of
        the last one.
    no_connection: The client has not connected yet; the header is empty.)";

// The codes every server query answers with.
#define QUERY_RESULT_CODES \
    "    success: The answer was received.\n" \
    "    failed: The query could not be made, or its answer not used.\n" \
    "    bad_reply: The server's answer broke the protocol.\n" \
    "    bad_request: The request was refused (protocol versions incompatible, rejected by the\n" \
    "        client or by the server).\n" \
    "    invalid_response: The server sent an unexpected response.\n" \
    "    timed_out: The server did not answer in time."

// QUERY_RESULT_CODES ends without a newline and is spliced between literals, so all four query
// texts end with the same code list and a change to the macro changes all four at once.
inline constexpr const char* GET_BARCODE_KITS = R"(Query method for retrieving barcode kits supported by the server.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of a list of kit definitions (None when the query failed) and a code, one of:
)" QUERY_RESULT_CODES;

inline constexpr const char* GET_SERVER_STATS = R"(Query method for retrieving the server statistics.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of the statistics (None when the query failed) and a code, one of:
)" QUERY_RESULT_CODES;

// The raw literal after the macro opens with a newline, which ends the last code line before the
// example begins. The example is printed exactly as written.
inline constexpr const char* GET_SERVER_INFORMATION = R"(Confirm that a server exists at the address and get basic information about it.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of a JSON string ("No information available" when the query failed) and a code, one of:
)" QUERY_RESULT_CODES R"(
Example of the JSON text:
    {"ServerInformation": {"selvo_version": "7.13.6", "protocol_version": "26.0.0",
     "processing_mode": "gpu", "alignment_references": [], "bed_files": [],
     "cuda_devices_in_use": ["cuda:0"], "cuda_devices_unused": [],
     "nvidia_driver_version": "550.54"}}
Additional fields may be added in the future.)";

// Like the barcode-kit and statistics texts, this one names None as the failure value, while
// GET_SERVER_INFORMATION names a fixed string instead.
inline constexpr const char* GET_SERVER_INTERNAL_STATE = R"(For diagnostics/debugging use only.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of a string describing the server's internal state (None when the query failed) and a code, one of:
)" QUERY_RESULT_CODES;

inline constexpr const char* GET_SOFTWARE_VERSION =
    "Get the software version that the library was compiled from.\n\n"
    ":returns: A tuple containing the major, minor, and patch version numbers.";

inline constexpr const char* GET_PROTOCOL_VERSION =
    "Get the version of the protocol this client uses with the server.\n\n"
    ":returns: A tuple containing the major, minor, and patch version numbers.";

}  // namespace pelmora::docstrings

#undef QUERY_RESULT_CODES
