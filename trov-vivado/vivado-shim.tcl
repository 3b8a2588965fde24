# vivado-shim.tcl: sourced by Vivado when the agent starts it. Connects back to the agent over a
# loopback socket, evaluates the Tcl it is sent one request at a time, streams what the evaluated
# code prints, lets that code call back into the agent, and offers the ::trov runtime.
#
# The protocol is one JSON object per line on its own socket, never on Vivado's terminal: user
# code prints freely there, and the agent reads the terminal separately.

package require json

namespace eval ::trov {
    # The session token arrives in the environment; it is moved into the namespace at once so
    # that programs started from Vivado do not inherit it, and so that a re-sourced shim still
    # has it.
    if {[info exists ::env(TROV_PROTOCOL_TOKEN)]} {
        variable protocol_token $::env(TROV_PROTOCOL_TOKEN)
        unset ::env(TROV_PROTOCOL_TOKEN)
    }
    # The end marker's secret, kept the same way. The agent takes Vivado's terminal output as a
    # request's own until it sees the marker line with this secret and the request's id, so user
    # output that merely looks like a marker cannot end a request early.
    if {[info exists ::env(TROV_END_MARKER_NONCE)]} {
        variable end_marker_nonce $::env(TROV_END_MARKER_NONCE)
        unset ::env(TROV_END_MARKER_NONCE)
    }
    variable protocol_sock ""
    variable current_eval_id 0
    variable capturing 0
    variable pending_response_id 0
    variable pending_response_sent 0
    # Call ids count up for the life of the interpreter, across re-sourcing.
    if {![info exists rpc_next_id]} {
        variable rpc_next_id 1
    }
    variable in_send_msg_id 0
    # The depth of `info frame` at which the running evaluation began; 0 between evaluations.
    variable eval_frame_depth 0
    variable stack_frame_cap 20
    variable trace_stack_capture 0
    if {[info exists ::env(TROV_TRACE_STACK_CAPTURE)] && $::env(TROV_TRACE_STACK_CAPTURE) eq "1"} {
        set trace_stack_capture 1
    }
    variable context_wrapped_commands {set_property generate_netlist_ip}
    # Built-ins are named in full: the wrapped procedure may live in a namespace that defines its
    # own `set`, `catch` or `return` (an enumeration with variants of those names does).
    variable proc_body_template {::trov::emit_pty_ctx_begin [::trov::capture_stack 0]; ::set _trov_ctx_rc [::catch {@TROV_BODY@} _trov_ctx_result _trov_ctx_opts]
::trov::emit_pty_ctx_end
::return -options $_trov_ctx_opts $_trov_ctx_result}
}

# ---- Output capture -----------------------------------------------------------------------------

if {![llength [info commands ::trov::real_puts]]} {
    rename ::puts ::trov::real_puts
}

# While an eval runs, writes to standard output become stream chunks of that eval; every other
# write goes where the builtin would send it.
proc ::puts {args} {
    set nonewline 0
    set rest $args
    if {[llength $rest] > 1 && [lindex $rest 0] eq "-nonewline"} {
        set nonewline 1
        set rest [lrange $rest 1 end]
    }
    if {$::trov::capturing &&
        ([llength $rest] == 1 || ([llength $rest] == 2 && [lindex $rest 0] eq "stdout"))} {
        set text [lindex $rest end]
        if {!$nonewline} {
            append text \n
        }
        catch {set text [::trov::attach_stack_if_message $text 2]}
        ::trov::stream_stdout $::trov::current_eval_id $text
        return
    }
    ::trov::real_puts {*}$args
}

# ---- Wire client --------------------------------------------------------------------------------

# The value as a JSON string literal. One pass of string map handles the common escapes; only a
# text that still holds other control characters is walked character by character.
proc ::trov::json_string {value} {
    set mapped [string map {\\ \\\\ \" \\\" \b \\b \f \\f \n \\n \r \\r \t \\t} $value]
    if {![regexp {[\x00-\x08\x0b\x0e-\x1f]} $mapped]} {
        return "\"$mapped\""
    }
    set out ""
    foreach c [split $mapped ""] {
        scan $c %c code
        if {$code < 0x20} {
            append out [format \\u%04x $code]
        } else {
            append out $c
        }
    }
    return "\"$out\""
}

proc ::trov::write_line {line} {
    ::trov::real_puts $::trov::protocol_sock $line
    flush $::trov::protocol_sock
}

proc ::trov::stream_stdout {id data} {
    ::trov::write_line "{\"id\":$id,\"stream\":\"stdout\",\"data\":[::trov::json_string $data]}"
}

proc ::trov::mark_answered {id} {
    if {$id eq $::trov::pending_response_id} {
        set ::trov::pending_response_sent 1
    }
}

# Opens the shim's own channel to Vivado's terminal, once: the device the standard output that
# Vivado started with was writing to, else the controlling terminal. User code may close or
# redirect `stdout` and `stderr` (after `close stdout`, Tcl makes the next channel opened the new
# `stdout`), so the shim's markers never go through those names. Opened before anything else the
# shim opens, while standard output is still Vivado's own; a re-sourced shim keeps the channel it
# has, since by then standard output may be a file of the user's. Appending keeps a standard
# output that is a file from being written over.
proc ::trov::open_terminal {} {
    variable terminal
    if {[info exists terminal] && $terminal ne "" && ![catch {fconfigure $terminal}]} {
        return
    }
    set terminal ""
    foreach path {/proc/self/fd/1 /dev/tty} {
        # A closed standard output has no device to open.
        if {$path eq "/proc/self/fd/1" && [catch {file readlink $path}]} {
            continue
        }
        if {![catch {::trov::aside_standard_channels [list ::trov::open_for_writing $path]} channel]} {
            catch {fconfigure $channel -encoding [fconfigure stdout -encoding]}
            fconfigure $channel -translation lf -buffering full
            set terminal $channel
            return
        }
    }
}

# Runs `script` (at the caller's level) so that no channel it opens becomes `stdin`, `stdout` or
# `stderr`: Tcl gives the next channel opened the place of a standard channel that is closed, and
# the shim's own channels must never be the ones user code closes or redirects by those names.
# A standard channel that was closed stays closed.
proc ::trov::aside_standard_channels {script} {
    set placeholders {}
    foreach name {stdin stdout stderr} {
        if {[catch {fconfigure $name}] && ![catch {open /dev/null r+} placeholder]} {
            lappend placeholders $placeholder
        }
    }
    set rc [catch {uplevel 1 $script} result options]
    foreach placeholder $placeholders {
        catch {close $placeholder}
    }
    return -options $options $result
}

# Opens `path` for writing, appending to it when it is a regular file. Tcl puts a terminal it
# opens into raw mode (no line editing, no echo, bare line feeds), which would change Vivado's
# prompt and what the agent reads; a terminal's settings are saved first and put back at once.
proc ::trov::open_for_writing {path} {
    set access {WRONLY NOCTTY}
    if {![catch {file stat $path status}] && $status(type) eq "file"} {
        lappend access APPEND
    }
    set settings ""
    catch {set settings [exec stty -g < $path 2>/dev/null]}
    set channel [open $path $access]
    if {$settings ne ""} {
        catch {exec stty $settings < $path 2>/dev/null}
    }
    return $channel
}

# Writes the shim's own `lines` on Vivado's terminal, after what user code wrote to standard
# output so far, so that the order on the terminal is the order of the writes. Should the shim's
# channel be gone, the controlling terminal is opened for these lines alone.
proc ::trov::to_terminal {lines} {
    catch {flush stdout}
    set channel $::trov::terminal
    if {$channel ne "" && ![catch {
        foreach line $lines {
            ::trov::real_puts $channel $line
        }
        flush $channel
    }]} {
        return
    }
    catch {
        set tty [::trov::aside_standard_channels {::trov::open_for_writing /dev/tty}]
        fconfigure $tty -translation lf
        foreach line $lines {
            ::trov::real_puts $tty $line
        }
        close $tty
    }
}

# Tells the agent on the terminal that everything printed there for request `id` (or, for
# "start", since Vivado started) is out; written before the answer goes on the socket.
proc ::trov::emit_end_marker {id} {
    if {![info exists ::trov::end_marker_nonce] || $::trov::end_marker_nonce eq ""} {
        return
    }
    ::trov::to_terminal [list "__TROV_END__:$::trov::end_marker_nonce:$id"]
}

proc ::trov::send_ok {id result} {
    ::trov::emit_end_marker $id
    ::trov::write_line "{\"id\":$id,\"ok\":true,\"result\":[::trov::json_string $result]}"
    ::trov::mark_answered $id
}

proc ::trov::send_err {id message {code ""} {info ""}} {
    set error "{\"message\":[::trov::json_string $message]"
    if {$code ne ""} {
        append error ",\"code\":[::trov::json_string $code]"
    }
    if {$info ne ""} {
        append error ",\"info\":[::trov::json_string $info]"
    }
    append error "}"
    ::trov::emit_end_marker $id
    ::trov::write_line "{\"id\":$id,\"ok\":false,\"error\":$error}"
    ::trov::mark_answered $id
}

# User code may have closed standard error; a log line is then lost, never the request.
proc ::trov::log {message} {
    catch {
        ::trov::real_puts stderr "\[trov-shim\] $message"
        flush stderr
    }
}

# What keeps `text` from being exactly one JSON value (blanks around it allowed), or "" when it
# is one. The agent reads every line as JSON, so a call whose arguments are not would end the
# evaluation there, while this side still waited for the call's answer.
proc ::trov::json_value_fault {text} {
    # Nearly every call passes null or a flat object of plain strings, booleans and small
    # integers: one match settles those.
    if {[regexp {^(?:null|\{(?:"[^"\\\x00-\x1f]*":(?:"[^"\\\x00-\x1f]*"|true|false|null|-?(?:0|[1-9][0-9]{0,14}))(?:,"[^"\\\x00-\x1f]*":(?:"[^"\\\x00-\x1f]*"|true|false|null|-?(?:0|[1-9][0-9]{0,14})))*)?\})$} $text]} {
        return ""
    }
    # Tokens, then their grammar. A \u escape of half a surrogate pair is only valid as a pair.
    set spans [regexp -all -inline -indices {[ \t\n\r]+|[][{}:,]|"(?:[^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u(?![dD][89a-fA-F])[0-9a-fA-F]{4}|\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})*"|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null} $text]
    set at 0
    set open {}
    set want value
    foreach span $spans {
        lassign $span from to
        if {$from != $at} {
            return "unexpected text at character $at"
        }
        set at [expr {$to + 1}]
        set token [string range $text $from $to]
        set first [string index $token 0]
        if {[string is space $first]} {
            continue
        }
        switch -exact -- $want {
            after {
                set inner [lindex $open end]
                if {$inner eq ""} {
                    return "more than one value"
                }
                if {$first eq ","} {
                    set want [expr {$inner eq "\{" ? "key" : "value"}]
                } elseif {($inner eq "\{" && $first eq "\}") || ($inner eq "\[" && $first eq "\]")} {
                    set open [lrange $open 0 end-1]
                } else {
                    return "unexpected `$token` at character $from"
                }
                continue
            }
            key - key_or_close {
                if {$want eq "key_or_close" && $first eq "\}"} {
                    set open [lrange $open 0 end-1]
                    set want after
                } elseif {$first eq "\""} {
                    set want colon
                } else {
                    return "unexpected `$token` at character $from; expected a member name"
                }
                continue
            }
            colon {
                if {$first ne ":"} {
                    return "unexpected `$token` at character $from; expected `:`"
                }
                set want value
                continue
            }
        }
        # A value, or the end of an empty array.
        switch -exact -- $first {
            "\{" {
                lappend open "\{"
                set want key_or_close
            }
            "\[" {
                lappend open "\["
                set want value_or_close
            }
            "\]" {
                if {$want ne "value_or_close"} {
                    return "unexpected `$token` at character $from"
                }
                set open [lrange $open 0 end-1]
                set want after
            }
            "\}" - , - : {
                return "unexpected `$token` at character $from"
            }
            default {
                # The agent refuses a number too large for a double.
                if {[string match {[-0-9]} $first]
                    && ([catch {expr {abs(double($token))}} size] || $size == Inf)} {
                    return "number out of range at character $from"
                }
                set want after
            }
        }
    }
    if {$at < [string length $text]} {
        return "unexpected text at character $at"
    }
    if {$want ne "after" || [llength $open]} {
        return "it ends before its value is complete"
    }
    return ""
}

# Asks the agent a question while an eval runs and waits for the answer. During an eval the shim
# is the only reader of the socket, so reading here cannot take a request meant for the main loop.
# Arguments that are not one JSON value on one line fail here, in the caller's code, before
# anything is written: the agent could not read the call, and its answer would never come.
proc ::trov::rpc_call {method {args_json null}} {
    if {!$::trov::capturing} {
        error "trov::rpc_call must be invoked from inside an eval"
    }
    if {[string first \n $args_json] >= 0 || [string first \r $args_json] >= 0} {
        return -code error -errorcode {TROV RPC ARGS} \
            "trov::rpc_call: the arguments of '$method' hold a line break; pass them as JSON on one line"
    }
    set fault [::trov::json_value_fault $args_json]
    if {$fault ne ""} {
        return -code error -errorcode {TROV RPC ARGS} \
            "trov::rpc_call: the arguments of '$method' are not one JSON value: $fault"
    }
    set id $::trov::rpc_next_id
    incr ::trov::rpc_next_id
    ::trov::write_line "{\"id\":$id,\"rpc\":true,\"method\":[::trov::json_string $method],\"args\":$args_json}"
    set sock $::trov::protocol_sock
    while {1} {
        if {[gets $sock resp] < 0} {
            if {[eof $sock]} {
                error "trov::rpc_call: protocol socket closed before response"
            }
            continue
        }
        set resp [string trim $resp]
        if {$resp eq ""} {
            continue
        }
        if {[catch {::json::json2dict $resp} answer]} {
            error "trov::rpc_call: unparseable response from trov: $answer"
        }
        if {[catch {dict exists $answer id} has_id] || !$has_id} {
            continue
        }
        if {[catch {expr {[dict get $answer id] == $id}} same] || !$same} {
            continue
        }
        if {[dict exists $answer ok] && [string is true -strict [dict get $answer ok]]} {
            if {[dict exists $answer result]} {
                return [dict get $answer result]
            }
            return ""
        }
        set msg ""
        set code ""
        if {[dict exists $answer error]} {
            set fault [dict get $answer error]
            if {![catch {dict exists $fault message} has] && $has} {
                set msg [dict get $fault message]
            }
            if {![catch {dict exists $fault code} has] && $has} {
                set code [dict get $fault code]
            }
        }
        # A refusal with a code (a call line past the agent's limit) fails with that code, so
        # that user code can tell it apart.
        if {$code ne "" && $code ne "null"} {
            return -code error -errorcode $code "trov::rpc_call: $msg"
        }
        error "trov::rpc_call: $msg"
    }
}

# Runs the command list `cmd` with `args` appended in the global namespace. The words are passed
# as they are (an expansion, not a re-parsed string), so Vivado object handles stay objects.
proc ::_trov_global_call {cmd args} {
    apply {{cmd args} {tailcall {*}$cmd {*}$args} ::} $cmd {*}$args
}

# Parses keyword arguments into the caller's variables. `sig` is a flat list of parameter names
# and defaults; `__trov_kw_<name>_set` tells a passed argument from a default.
proc ::trov::kwargs {argv sig} {
    set names {}
    foreach {name default} $sig {
        upvar 1 $name value __trov_kw_${name}_set passed
        set value $default
        set passed 0
        lappend names $name
    }
    set count [llength $argv]
    for {set i 0} {$i < $count} {} {
        set flag [lindex $argv $i]
        if {[string index $flag 0] ne "-"} {
            error "kwargs: expected -flag, got '$flag'"
        }
        set name [string range $flag 1 end]
        if {$name ni $names} {
            error "kwargs: unknown flag '$flag'; allowed: [join $names {, }]"
        }
        upvar 1 $name value __trov_kw_${name}_set passed
        set passed 1
        set bare 0
        if {$i + 1 >= $count} {
            set bare 1
        } else {
            set next [lindex $argv [expr {$i + 1}]]
            if {[string index $next 0] eq "-" && [string range $next 1 end] in $names} {
                set bare 1
            }
        }
        if {$bare} {
            set value 1
            incr i
        } else {
            set value [lindex $argv [expr {$i + 1}]]
            incr i 2
        }
    }
}

# ---- Messages and stack context -----------------------------------------------------------------

proc ::trov::first_line {str} {
    set end [string first \n $str]
    if {$end >= 0} {
        set str [string range $str 0 [expr {$end - 1}]]
    }
    return [string trimleft $str]
}

proc ::trov::message_severity {str} {
    set line [::trov::first_line $str]
    foreach {prefix severity} {
        "ERROR:" ERROR "CRITICAL WARNING:" CRITICAL "WARNING:" WARNING "INFO:" INFO
    } {
        if {[string equal -length [string length $prefix] $prefix $line]} {
            return $severity
        }
    }
    return ""
}

proc ::trov::is_vivado_message {str} {
    return [expr {[::trov::message_severity $str] ne ""}]
}

proc ::trov::info_with_stack {} {
    return [expr {[info exists ::env(TROV_INFO_WITH_STACK)] && $::env(TROV_INFO_WITH_STACK) eq "1"}]
}

proc ::trov::attach_stack_if_message {str skip_caller_frames} {
    set severity [::trov::message_severity $str]
    if {$severity eq ""} {
        return $str
    }
    if {$severity eq "INFO" && ![::trov::info_with_stack]} {
        return $str
    }
    set frames [::trov::capture_stack $skip_caller_frames]
    set trailing [expr {[string index $str end] eq "\n"}]
    if {$trailing} {
        set str [string range $str 0 end-1]
    }
    foreach frame $frames {
        append str "\n  at $frame"
    }
    if {$trailing} {
        append str \n
    }
    return $str
}

# One frame description: "file:line in proc", "file:line", "proc", "(cmd: ...)", or empty for
# frames of the shim itself and of Vivado's logging plumbing.
proc ::trov::format_frame {frame level_args} {
    foreach key {proc file line cmd} {
        set $key ""
        if {[dict exists $frame $key]} {
            set $key [dict get $frame $key]
        }
    }
    if {$proc eq "" && [llength $level_args] > 0} {
        set proc [lindex $level_args 0]
    }
    if {[string match *vivado-shim.tcl $file] || [string match ::trov::* $proc]
        || $proc eq "::common::send_msg_id" || [string match ::log::* $proc]} {
        return ""
    }
    set location ""
    if {$file ne "" && $line ne ""} {
        set location "$file:$line"
    } elseif {$line ne ""} {
        set location "<input>:$line"
    }
    if {$location ne "" && $proc ne ""} {
        return "$location in $proc"
    }
    if {$location ne ""} {
        return $location
    }
    if {$proc ne ""} {
        return $proc
    }
    if {$cmd ne ""} {
        set shown "(cmd: [string range $cmd 0 80]"
        if {[string length $cmd] > 80} {
            append shown "..."
        }
        return "$shown)"
    }
    return ""
}

proc ::trov::capture_stack {skip_caller_frames} {
    # This procedure's own frame is offset 0; its caller is offset 1.
    set depth [info frame]
    set level_depth [info level]
    set start [expr {1 + $skip_caller_frames}]
    set trace $::trov::trace_stack_capture
    if {$trace} {
        ::trov::log "\[trov-stack\] BEGIN capture skip=$skip_caller_frames depth=$depth level_depth=$level_depth start=$start"
    }
    set out {}
    # Only the frames an evaluation made count: those below it are the shim's and whatever
    # sourced the shim, never the request's code.
    set last [expr {$depth - $::trov::eval_frame_depth}]
    for {set i $start} {$i <= $last && [llength $out] < $::trov::stack_frame_cap} {incr i} {
        set frame {}
        catch {set frame [info frame -$i]}
        set k [expr {$i - $skip_caller_frames - 1}]
        set level_args {}
        if {$k > 0 && $k < $level_depth} {
            catch {set level_args [info level -$k]}
        }
        # The request's own lines run at the global level from the dispatcher, whose name they
        # carry; they are the request's, "<input>:<line>".
        if {$::trov::eval_frame_depth > 0 && [dict exists $frame type] && [dict exists $frame proc]
            && [dict get $frame type] eq "eval" && [dict get $frame proc] eq "::trov::dispatch"} {
            dict unset frame proc
            set level_args {}
        }
        set entry [::trov::format_frame $frame $level_args]
        if {$trace} {
            set kept [expr {$entry eq "" ? "dropped" : "kept"}]
            ::trov::log "\[trov-stack\] i=$i k=$k $kept frame={$frame} level_args={$level_args} entry=\"$entry\""
        }
        if {$entry ne ""} {
            lappend out $entry
        }
    }
    if {$trace} {
        ::trov::log "\[trov-stack\] END capture out={[join $out { | }]}"
    }
    if {![llength $out]} {
        return [list "(stack: info-frame-depth=$depth info-level-depth=$level_depth — no locatable frames; message likely emitted from byte-compiled or C-bridged Tcl)"]
    }
    return $out
}

proc ::trov::normalize_severity {sev} {
    set sev [string toupper [string trim $sev]]
    switch -- $sev {
        CRITICAL_WARNING - "CRITICAL WARNING" {return "CRITICAL WARNING"}
        ERROR - FATAL - FATAL_ERROR {return ERROR}
        WARNING {return WARNING}
        INFO - STATUS {return INFO}
    }
    return $sev
}

proc ::trov::install_send_msg_override {} {
    if {[llength [info commands ::trov::orig_send_msg_id]]} {
        return
    }
    if {![llength [info commands ::common::send_msg_id]]} {
        set candidates [info commands ::common::send_msg*]
        ::trov::log "::common::send_msg_id not present; ::common::send_msg* = {$candidates}; stack-capture override NOT installed"
        return
    }
    rename ::common::send_msg_id ::trov::orig_send_msg_id
    proc ::common::send_msg_id {id severity msg args} {
        set call [list ::trov::orig_send_msg_id $id $severity $msg {*}$args]
        if {$::trov::in_send_msg_id} {
            return [uplevel 1 $call]
        }
        set ::trov::in_send_msg_id 1
        set streamed 0
        set rc [catch {
            set sev [::trov::normalize_severity $severity]
            set text "$sev: \[$id\] $msg"
            if {$sev ne "INFO" || [::trov::info_with_stack]} {
                foreach frame [::trov::capture_stack 1] {
                    append text "\n  at $frame"
                }
            }
            if {$::trov::capturing} {
                ::trov::stream_stdout $::trov::current_eval_id "$text\n"
                set streamed 1
            }
        } err]
        set ::trov::in_send_msg_id 0
        if {$rc} {
            ::trov::log "send_msg_id override failed: $err"
        }
        if {$streamed} {
            return
        }
        return [uplevel 1 $call]
    }
    ::trov::log "installed send_msg_id override"
}

# Marker lines go straight to the terminal, past the capture, so the agent's terminal reader can
# tag messages that Vivado's compiled code prints there. A frame is kept on one line.
proc ::trov::emit_pty_ctx_begin {frames} {
    set lines [list "__TROV_CTX_BEGIN__"]
    foreach frame $frames {
        lappend lines "__TROV_CTX_FRAME__:[string map {\n " " \r " "} $frame]"
    }
    lappend lines "__TROV_CTX_READY__"
    ::trov::to_terminal $lines
}

proc ::trov::emit_pty_ctx_end {} {
    ::trov::to_terminal [list "__TROV_CTX_END__"]
}

proc ::trov::install_command_context {name} {
    set kept ::trov::orig_${name}_for_ctx
    if {[llength [info commands $kept]] || ![llength [info commands ::$name]]} {
        return
    }
    rename ::$name $kept
    proc ::$name {args} [string map [list @TROV_KEPT@ [list $kept]] {
        ::trov::emit_pty_ctx_begin [::trov::capture_stack 1]
        catch {uplevel 1 [list @TROV_KEPT@ {*}$args]} _trov_result _trov_opts
        ::trov::emit_pty_ctx_end
        dict incr _trov_opts -level
        return -options $_trov_opts $_trov_result
    }]
    ::trov::log "installed context wrap for ::$name"
}

proc ::trov::install_all_context_wrappers {} {
    foreach name $::trov::context_wrapped_commands {
        catch {::trov::install_command_context $name}
    }
}

proc ::trov::qualify_proc_name {name caller_ns} {
    if {[string match ::* $name]} {
        return $name
    }
    set ns [string trimright $caller_ns :]
    if {$ns eq ""} {
        return "::$name"
    }
    return "${ns}::$name"
}

proc ::trov::codegen_proc {name spec body} {
    if {[llength [info commands ::trov::orig_proc_for_body_wrap]]} {
        uplevel 1 [list ::trov::orig_proc_for_body_wrap $name $spec $body]
    } else {
        uplevel 1 [list ::proc $name $spec $body]
    }
}

# Whether a procedure defined during an eval keeps its body as written: the shim's own, Tcl's,
# the small per-type helpers of lowered corla code, enum variant constructors, and bodies that
# are already wrapped.
proc ::trov::proc_stays_unwrapped {qualified body} {
    if {[string match ::trov::* $qualified] || [string match ::tcl::* $qualified]} {
        return 1
    }
    foreach suffix {::repr ::to ::from ::to_raw ::from_raw ::tag ::payload ::empty} {
        if {[string match *$suffix $qualified]} {
            return 1
        }
    }
    if {$qualified eq "::putr"} {
        return 1
    }
    # A variant constructor, as the compiler writes it (built-ins named in full or not).
    if {[regexp {^\s*(?:::)?return\s+\[(?:::)?list\s+[A-Za-z_][A-Za-z0-9_]*(?:\s+\$v)?\]\s*$} $body]} {
        return 1
    }
    return [expr {[string first ::trov::emit_pty_ctx_begin $body] >= 0}]
}

proc ::trov::install_proc_body_wrap {} {
    if {[llength [info commands ::trov::orig_proc_for_body_wrap]]} {
        return
    }
    rename ::proc ::trov::orig_proc_for_body_wrap
    ::trov::orig_proc_for_body_wrap ::proc {name spec body} {
        set define [list ::trov::orig_proc_for_body_wrap $name $spec]
        if {!$::trov::capturing} {
            uplevel 1 [linsert $define end $body]
            return
        }
        set qualified [::trov::qualify_proc_name $name [uplevel 1 {::namespace current}]]
        if {[::trov::proc_stays_unwrapped $qualified $body]} {
            uplevel 1 [linsert $define end $body]
            return
        }
        set wrapped [string map [list @TROV_BODY@ $body] $::trov::proc_body_template]
        uplevel 1 [linsert $define end $wrapped]
        return
    }
    ::trov::log "installed ::proc body wrap"
}

# ---- Property dictionaries and the set_property recorder ----------------------------------------

proc ::trov::_lift_value {raw} {
    if {[catch {llength $raw} count] || $count == 0 || $count % 2} {
        return [list Scalar $raw]
    }
    foreach {key value} $raw {
        if {![regexp {^[A-Za-z_][A-Za-z0-9_.]*$} $key]} {
            return [list Scalar $raw]
        }
    }
    set out [dict create]
    foreach {key value} $raw {
        dict set out $key [::trov::_lift_value $value]
    }
    return [list Nested $out]
}

proc ::trov::_is_tagged {value} {
    return [expr {![catch {llength $value} count] && $count == 2
                  && [lindex $value 0] in {Scalar Nested}}]
}

proc ::trov::_wrap_nested {plain} {
    set out [dict create]
    dict for {key value} $plain {
        if {[::trov::_is_tagged $value]} {
            dict set out $key $value
        } else {
            dict set out $key [list Nested [::trov::_wrap_nested $value]]
        }
    }
    return $out
}

proc ::trov::_untag_recursive {tagged} {
    if {[catch {llength $tagged} count] || $count != 2} {
        return $tagged
    }
    switch -- [lindex $tagged 0] {
        Scalar {
            return [lindex $tagged 1]
        }
        Nested {
            set out {}
            dict for {key value} [lindex $tagged 1] {
                lappend out $key [::trov::_untag_recursive $value]
            }
            return $out
        }
    }
    return $tagged
}

proc ::trov::config_from_dotted_pairs {pairs} {
    set tree [dict create]
    foreach {name raw} $pairs {
        dict set tree {*}[split $name .] [::trov::_lift_value $raw]
    }
    return [::trov::_wrap_nested $tree]
}

proc ::trov::config_to_dotted_flat {nested} {
    set out {}
    dict for {top tagged} $nested {
        if {[lindex $tagged 0] ne "Nested"} {
            lappend out $top [::trov::_untag_recursive $tagged]
            continue
        }
        dict for {key value} [lindex $tagged 1] {
            lappend out "$top.$key" [::trov::_untag_recursive $value]
        }
    }
    return $out
}

proc ::trov::props_dict {obj} {
    set out {}
    foreach name [list_property $obj] {
        lappend out $name [get_property $name $obj]
    }
    return $out
}

proc ::trov::props_nested {obj} {
    return [::trov::config_from_dotted_pairs [::trov::props_dict $obj]]
}

# Objects are keyed by PATH (shared by every handle of one block-design cell), else NAME, else
# their own text. -quiet keeps Vivado from reporting a missing property through its messages.
proc ::trov::_user_props_key {obj} {
    foreach property {PATH NAME} {
        set key ""
        catch {set key [get_property -quiet $property $obj]}
        if {$key ne ""} {
            return $key
        }
    }
    return $obj
}

proc ::trov::record_user_props {obj args} {
    variable user_set_props
    set key [::trov::_user_props_key $obj]
    set recorded [dict create]
    if {[info exists user_set_props($key)]} {
        set recorded $user_set_props($key)
    }
    foreach {name value} $args {
        dict set recorded $name $value
    }
    set user_set_props($key) $recorded
}

proc ::trov::user_props_dict {obj} {
    variable user_set_props
    set key [::trov::_user_props_key $obj]
    if {[info exists user_set_props($key)]} {
        return $user_set_props($key)
    }
    return {}
}

proc ::trov::user_props_nested {obj} {
    return [::trov::config_from_dotted_pairs [::trov::user_props_dict $obj]]
}

proc ::trov::_record_set_property_call {args} {
    set pairs {}
    set objects {}
    set have_objects 0
    set name ""
    set have_name 0
    set value ""
    set positional {}
    set count [llength $args]
    for {set i 0} {$i < $count} {incr i} {
        set word [lindex $args $i]
        switch -exact -- $word {
            -dict {
                incr i
                lappend pairs {*}[lindex $args $i]
            }
            -objects {
                incr i
                set objects [lindex $args $i]
                set have_objects 1
            }
            -name {
                incr i
                set name [lindex $args $i]
                set have_name 1
            }
            -value {
                incr i
                set value [lindex $args $i]
            }
            -quiet - -verbose {}
            default {
                lappend positional $word
            }
        }
    }
    if {[llength $positional] == 3 && ![llength $pairs] && !$have_name} {
        set pairs [lrange $positional 0 1]
        if {!$have_objects} {
            set objects [lindex $positional 2]
            set have_objects 1
        }
    }
    if {!$have_objects && [llength $positional] == 1} {
        set objects [lindex $positional 0]
        set have_objects 1
    }
    if {$have_name && ![llength $pairs]} {
        set pairs [list $name $value]
    }
    if {![llength $pairs] || ![llength $objects]} {
        return
    }
    foreach obj $objects {
        catch {::trov::record_user_props $obj {*}$pairs}
    }
}

proc ::trov::install_set_property_recorder {} {
    if {[llength [info commands ::trov::orig_set_property_for_record]]
        || ![llength [info commands ::set_property]]} {
        return
    }
    rename ::set_property ::trov::orig_set_property_for_record
    proc ::set_property {args} {
        catch {::trov::_record_set_property_call {*}$args}
        return [uplevel 1 [list ::trov::orig_set_property_for_record {*}$args]]
    }
    ::trov::log "installed set_property recorder"
}

# ---- Request dispatch and the main loop ---------------------------------------------------------

proc ::trov::install_all {} {
    catch {::trov::install_send_msg_override}
    catch {::trov::install_all_context_wrappers}
    catch {::trov::install_set_property_recorder}
    catch {::trov::install_proc_body_wrap}
}

proc ::trov::dispatch {line} {
    if {[catch {::json::json2dict $line} req]} {
        ::trov::send_err 0 "protocol parse error: $req"
        return
    }
    if {[catch {expr {[dict exists $req id] && [dict exists $req op]}} complete] || !$complete} {
        ::trov::send_err 0 "missing id or op"
        return
    }
    set id [dict get $req id]
    set op [dict get $req op]
    set ::trov::pending_response_id $id
    set ::trov::pending_response_sent 0
    switch -exact -- $op {
        eval {
            if {![dict exists $req tcl]} {
                ::trov::send_err $id "eval request missing tcl field"
                return
            }
            set ::trov::current_eval_id $id
            set ::trov::capturing 1
            set ::trov::eval_frame_depth [info frame]
            set rc [catch {uplevel #0 [dict get $req tcl]} result opts]
            set ::trov::eval_frame_depth 0
            set ::trov::capturing 0
            if {$rc == 0} {
                ::trov::send_ok $id $result
                return
            }
            set code ""
            set info ""
            if {[dict exists $opts -errorcode]} {
                set code [dict get $opts -errorcode]
            }
            if {[dict exists $opts -errorinfo]} {
                set info [dict get $opts -errorinfo]
            }
            ::trov::send_err $id $result $code $info
        }
        shutdown {
            ::trov::send_ok $id ""
            ::trov::log "shim shutting down"
            exit 0
        }
        default {
            ::trov::send_err $id "unknown op: $op"
        }
    }
}

proc ::trov::main_loop {} {
    set sock $::trov::protocol_sock
    while {1} {
        if {[gets $sock line] < 0} {
            if {[eof $sock]} {
                ::trov::log "protocol socket closed; exiting"
                break
            }
            continue
        }
        set line [string trim $line]
        if {$line eq ""} {
            continue
        }
        ::trov::install_all
        set ::trov::pending_response_id 0
        set ::trov::pending_response_sent 0
        set dispatch_rc [catch {::trov::dispatch $line} dispatch_result]
        set ::trov::capturing 0
        # An evaluation torn down past its own catch would otherwise leave the agent waiting for
        # this id forever.
        if {$::trov::pending_response_id ne "0" && !$::trov::pending_response_sent} {
            set fallback_msg "shim dispatch aborted without sending a response"
            if {$dispatch_rc != 0} {
                append fallback_msg " (rc=$dispatch_rc): $dispatch_result"
            } else {
                append fallback_msg " (dispatch returned but did not send)"
            }
            ::trov::log "deadman firing for id=$::trov::pending_response_id: $fallback_msg"
            ::trov::send_err $::trov::pending_response_id $fallback_msg
        }
    }
    close $sock
    exit 0
}

# ---- Start-up -----------------------------------------------------------------------------------

::trov::open_terminal

set_msg_config -id {[BD 5-700]} -new_severity {CRITICAL WARNING}

if {![info exists ::env(TROV_PROTOCOL_ADDR)]} {
    ::trov::log "TROV_PROTOCOL_ADDR not set; exiting"
    exit 1
}
if {![regexp {^(.*):(\d+)$} $::env(TROV_PROTOCOL_ADDR) -> ::trov::host ::trov::port]} {
    ::trov::log "invalid TROV_PROTOCOL_ADDR: $::env(TROV_PROTOCOL_ADDR)"
    exit 1
}
if {[catch {::trov::aside_standard_channels {socket $::trov::host $::trov::port}} sock]} {
    ::trov::log "failed to connect to $::trov::host:$::trov::port: $sock"
    exit 1
}
set ::trov::protocol_sock $sock
unset sock
# Texts cross the socket as UTF-8 whatever the locale says.
fconfigure $::trov::protocol_sock -buffering line -translation lf -encoding utf-8
# The first line proves to the agent that this connection comes from the shim it started.
if {[info exists ::trov::protocol_token]} {
    ::trov::write_line $::trov::protocol_token
}
::trov::log "connected to $::trov::host:$::trov::port"

::trov::install_all
catch {set_param tcl.statsThreshold 9999999}
# What Vivado printed while starting (its banner, the echo of `source`) ends here.
::trov::emit_end_marker start

::trov::main_loop
