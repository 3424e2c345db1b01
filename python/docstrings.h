#pragma once

// The texts `help(pelmora.Quorvel)` shows.
namespace pelmora::docstrings {

inline constexpr const char* INIT = R"(Constructor: connects to a basecall service at the specified port.

:param address: The address the basecall server is listening to.
:param config: The name of the configuration to use on the server: either a
    config file name, or a model set: a canonical basecall model, a '|', a
    comma-separated list of zero or more base-modification models, a '|', and
    an optional duplex model.
:param num_threads: The number of internal worker threads used to
    communicate with the server.)";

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
    already_connected: The parameters cannot be changed after the client is connected to the server.
    failed: The parameter dict was not formatted correctly.)";

inline constexpr const char* GET_STATUS = R"(Get the status of the client.

:returns: One of:
    connected: The client is connected to a server.
    disconnected: The client is not connected to a server, but is functioning properly.
    error_state: An error has occurred.)";

inline constexpr const char* GET_ERROR_MESSAGE = "Get the error message, if any.\n\n:returns: The current error message string, if any.";

inline constexpr const char* GET_INTERNAL_STATE =
    "For diagnostics/debugging use only.\n\n:returns: A string describing the internal state of the client.\n\n"
    "This information may be useful to capture if diagnosing an issue.";

inline constexpr const char* CONNECT = R"(Connect to basecall server.

:returns: One of:
    success: The connection was established.
    failed: An unknown exception occurred, or the client was already in an error state.
    already_connected: The client is already connected.
    timed_out: The server did not answer in time.
    invalid_response: The server sent an unexpected response.
    basecall_config_unavailable: The server could not load the configuration.
    barcode_kit_unavailable: The server does not know a requested barcode kit.
    align_index_unavailable: The server could not load the alignment index.
    bed_file_unavailable: The server could not load the BED file.
All results other than success put the object into the ERROR_STATE.)";

inline constexpr const char* GET_ADDRESS =
    "Get the server address.\n\n:returns: The server address that was passed to the client when it was created.";

inline constexpr const char* PASS_READ = R"(Pass one read (pass_read) or a list of reads (pass_reads) to the server.

:param read: A dict describing the read. Required fields:
    read_tag (int), raw_data (numpy int16 array), read_id (str), daq_offset (float),
    daq_scaling (float), start_time (int), sampling_rate (float).
    Optional fields: channel (int), mux (int), run_id (str), sequencing_kit (str), end_reason (str).
    Duplex basecalling needs channel, mux and run_id; adapter or primer trimming needs
    sequencing_kit. Other fields are ignored.
:param wait_duration_ms: If the input queue is full, the call blocks until there is space
    or this many milliseconds have passed. Zero means no blocking.
:returns: One of:
    success: The read was accepted.
    not_accepting_reads: The client is not accepting reads.
    queue_full: The input queue is full.
    bad_read: The read is not valid.)";

inline constexpr const char* GET_COMPLETED_READS = R"(Get the reads that have been completed.

:returns: A list of lists of completed reads, empty when no reads are available. Each
    entry is a list of dicts, one dict per part of the original read, so an unsplit read
    gives a list of length 1. Reads too short to be basecalled (under 100 samples) have
    empty sequences and qstrings.)";

inline constexpr const char* FINISH = R"(Blocks until all reads are finished processing.

:param timeout: Seconds to wait; zero means no time-out.
:returns: One of:
    success: Every read has been processed.
    not_ready: The time-out passed first.
    failed: An error occurred.
    no_connection: The client is not connected.)";

inline constexpr const char* DISCONNECT = R"(Put the client into the 'disconnected' state, disconnecting from the
server if needed and clearing any error message. This must be called after an
error before connecting again. The reads held and the error information are lost.

:returns: One of:
    success: The client has disconnected.
    no_connection: The client was not connected.)";

inline constexpr const char* GET_BASECALLING_CONFIG = R"(Get the basecalling config used by this client.

:returns: A tuple of a dict and a code, one of:
    success: The config was retrieved.
    no_connection: The client is not connected.)";

inline constexpr const char* GET_ALIGNMENT_SAM_HEADER = R"(Get the SAM header of the alignment index file in use.

:returns: A tuple of the header and a code, one of:
    success: The header was retrieved.
    no_connection: The client is not connected.)";

inline constexpr const char* GET_BARCODE_KITS = R"(Query method for retrieving barcode kits supported by the server.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of a list of kit definitions and a code, one of:
    success, failed, bad_reply, bad_request (protocol versions incompatible, rejected by the
    client or by the server), invalid_response, timed_out.)";

inline constexpr const char* GET_SERVER_STATS = R"(Query method for retrieving the server statistics.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of the statistics and a code, one of:
    success, failed, bad_reply, bad_request (protocol versions incompatible, rejected by the
    client or by the server), invalid_response, timed_out.)";

inline constexpr const char* GET_SERVER_INFORMATION = R"(Confirm that a server exists at the address and get basic information about it.

:param address: The address of the server.
:param timeout: Time-out for server messages, in milliseconds.
:returns: A tuple of a JSON string and a code, one of:
    success, failure, bad_reply, bad_request, invalid_response, timed_out.
    Example of the JSON text:
    {"ServerInformation": {"selvo_version": "7.13.6", "protocol_version": "26.0.0",
     "processing_mode": "gpu", "alignment_references": [], "bed_files": [],
     "cuda_devices_in_use": ["cuda:0"], "cuda_devices_unused": [],
     "nvidia_driver_version": "550.54"}}
    Additional fields may be added in the future.)";

inline constexpr const char* GET_SERVER_INTERNAL_STATE = R"(For diagnostics/debugging use only.

:returns: A tuple of a string describing the server's internal state and a code.)";

inline constexpr const char* GET_SOFTWARE_VERSION =
    "Get the software version that the library was compiled from.\n\n"
    ":returns: A tuple containing the major, minor, and patch version numbers.";

inline constexpr const char* GET_PROTOCOL_VERSION =
    "Get the protocol version that the server client is using.\n\n"
    ":returns: A tuple containing the major, minor, and patch version numbers.";

}  // namespace pelmora::docstrings
