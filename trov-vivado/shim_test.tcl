# shim_test.tcl: tests of vivado-shim.tcl in the real tclsh. Each test group starts the Vivado
# stand-in (tests/standins/vivado, which sources the shim in tclsh with stub Vivado commands) and
# plays the agent's side of the loopback socket itself, line by line.
#
#   tclsh shim_test.tcl SHIM STANDIN

package require tcltest 2
package require json
namespace import ::tcltest::*

lassign $argv shim standin
# tcltest reads its own options from argv.
set argv {}
set workdir [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
    "trov-shim-test-[pid]"]
file mkdir $workdir

# ---- The agent's side ---------------------------------------------------------------------------

# Runs `script` with the environment pairs set (an empty value removes the variable), then puts
# each variable back as it was.
proc with_env {pairs script} {
    set saved {}
    foreach {name value} $pairs {
        if {[info exists ::env($name)]} {
            lappend saved $name 1 $::env($name)
        } else {
            lappend saved $name 0 {}
        }
        if {$value eq ""} {
            unset -nocomplain ::env($name)
        } else {
            set ::env($name) $value
        }
    }
    set rc [catch {uplevel 1 $script} result opts]
    foreach {name existed value} $saved {
        if {$existed} {
            set ::env($name) $value
        } else {
            unset -nocomplain ::env($name)
        }
    }
    return -options $opts $result
}

# Starts the stand-in with the shim and accepts its connection. `env` holds extra environment
# pairs; an empty value removes the variable.
proc start {{env {}}} {
    set ::server [socket -server accept -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $::server -sockname] 2]
    file delete $::workdir/record $::workdir/term $::workdir/err
    with_env [list TROV_PROTOCOL_ADDR 127.0.0.1:$port TROV_PROTOCOL_TOKEN test-token \
                  TROV_STANDIN_RECORD $::workdir/record {*}$env] {
        set ::shim_pid [exec $::standin -mode tcl -nojournal -nolog -source $::shim \
            >> $::workdir/term 2> $::workdir/err < /dev/null &]
    }
    set ::conn ""
    set timer [after 10000 {set ::conn timeout}]
    vwait ::conn
    after cancel $timer
    close $::server
    if {$::conn eq "timeout"} {
        error "the shim did not connect"
    }
    fconfigure $::conn -translation lf -encoding utf-8 -buffering line
    set ::first_line [gets $::conn]
    set ::h_chunks {}
}

proc accept {sock addr port} {
    set ::conn $sock
}

proc stop {} {
    catch {close $::conn}
    catch {exec kill -KILL $::shim_pid}
}

proc next_message {} {
    while {1} {
        if {[gets $::conn line] < 0} {
            if {[eof $::conn]} {
                return ""
            }
            continue
        }
        if {[string trim $line] ne ""} {
            return $line
        }
    }
}

# Sends one request line and answers RPC calls with `rpc_answers` (a list of JSON answers taking
# the call's id as %ID%), in order. Stream chunk data is kept in ::h_chunks; the response is
# returned as a dictionary.
proc request {line {rpc_answers {}}} {
    set ::h_chunks {}
    set ::h_calls {}
    puts $::conn $line
    while {1} {
        set message [next_message]
        if {$message eq ""} {
            return ""
        }
        set d [::json::json2dict $message]
        if {[dict exists $d stream]} {
            lappend ::h_chunks [dict get $d data]
        } elseif {[dict exists $d rpc]} {
            lappend ::h_calls $message
            set answer [lindex $rpc_answers 0]
            set rpc_answers [lrange $rpc_answers 1 end]
            puts $::conn [string map [list %ID% [dict get $d id]] $answer]
        } else {
            set ::last_response $message
            return $d
        }
    }
}

set next_id 100
proc eval_tcl {tcl {rpc_answers {}}} {
    incr ::next_id
    set quoted [string map {\\ \\\\ \" \\\" \n \\n \t \\t} $tcl]
    return [request "{\"id\":$::next_id,\"op\":\"eval\",\"tcl\":\"$quoted\"}" $rpc_answers]
}

# The result of an eval that must succeed.
proc ok {tcl} {
    set response [eval_tcl $tcl]
    if {![dict get $response ok]} {
        error "eval failed: $::last_response"
    }
    return [dict get $response result]
}

proc file_text {path} {
    set f [open $path]
    fconfigure $f -encoding utf-8
    set text [read $f]
    close $f
    return $text
}

# ---- Wire client and evaluation -----------------------------------------------------------------

start

test startup-1 {token first, settings made, installers logged} -body {
    # Start-up goes on after the token; an answered request shows it has finished.
    ok {set x 1}
    list $::first_line \
        [string match "*call set_msg_config -id {\\\[BD 5-700\\\]} -new_severity {CRITICAL WARNING}*" \
             [file_text $::workdir/record]] \
        [string match "*call set_param tcl.statsThreshold 9999999*" [file_text $::workdir/record]] \
        [regexp {\[trov-shim\] connected to 127.0.0.1:\d+} [file_text $::workdir/err]] \
        [string match "*installed set_property recorder*" [file_text $::workdir/err]]
} -result {test-token 1 1 1 1}

test eval-1 {results are JSON strings; puts forms} -body {
    set r1 [eval_tcl {puts x; puts -nonewline stdout y; puts stderr z; expr {6 * 7}}]
    set seen $::h_chunks
    set r2 [ok {list a {b c}}]
    list [dict get $r1 result] $seen $r2 [string match "*\"result\":\"42\"*" $::last_response]
} -result {42 {{x
} y} {a {b c}} 0}

test eval-2 {top-level return and errors answer failures with code and info} -body {
    set r1 [eval_tcl {return 5}]
    set m1 [list [dict get $r1 ok] [dict get $r1 error message] [dict exists $r1 error code]]
    set r2 [eval_tcl {error boom {} {MY CODE}}]
    list $m1 [dict get $r2 error message] [dict get $r2 error code] \
        [string match "boom*while executing*" [dict get $r2 error info]]
} -result {{false 5 0} boom {MY CODE} 1}

test eval-3 {malformed requests} -body {
    set out {}
    foreach line {
        {not json}
        {{"id":3}}
        {{"id":4,"op":"eval"}}
        {{"id":5,"op":"dance"}}
    } {
        set r [request $line]
        lappend out [dict get $r id] [dict get $r error message]
    }
    set out
} -match glob -result {0 {protocol parse error: *} 0 {missing id or op} 4 {eval request missing tcl field} 5 {unknown op: dance}}

test eval-4 {JSON string encoding} -body {
    # The shim's text is decoded again by a JSON reader; the raw line shows the escapes used.
    set r [eval_tcl "set s \"a\\tb\\\"c\\\\d\\x01\\x7fé\""]
    set expected [string cat {"result":"a\tb\"c\\d\u0001} \x7f {é"}]
    list [expr {[string first $expected $::last_response] >= 0}] \
        [expr {[dict get $r result] eq "a\tb\"c\\d\x01\x7fé"}]
} -result {1 1}

test eval-5 {a dispatch that sends nothing gets the fallback response} -body {
    set r [eval_tcl {rename ::trov::send_ok ::trov::kept_send_ok; proc ::trov::send_ok {args} {}}]
    set message [dict get $r error message]
    ok {rename ::trov::send_ok {}; rename ::trov::kept_send_ok ::trov::send_ok}
    set message
} -result {shim dispatch aborted without sending a response (dispatch returned but did not send)}

test rpc-1 {calls carry consecutive ids, answers come back decoded, errors raise} -body {
    set r [eval_tcl {list [::trov::rpc_call top] [::trov::rpc_call diff_files {{"a":1}}]} \
        [list {{"id":%ID%,"ok":true,"result":"T"}} {{"id":%ID%,"ok":true,"result":[1,true]}}]]
    set seen $::h_calls
    set r2 [eval_tcl {::trov::rpc_call nope} [list {{"id":%ID%,"ok":false,"error":{"message":"no such"}}}]]
    set r3 [eval_tcl {set ::trov::capturing 0; catch {::trov::rpc_call top} e; set e}]
    list [dict get $r result] $seen [dict get $r2 error message] [dict get $r3 result]
} -result {{T {1 true}} {{{"id":1,"rpc":true,"method":"top","args":null}} {{"id":2,"rpc":true,"method":"diff_files","args":{"a":1}}}} {trov::rpc_call: no such} {trov::rpc_call must be invoked from inside an eval}}

test rpc-2 {arguments that are not one JSON value on one line fail the caller and write nothing} -body {
    set out {}
    # Each case is the arguments' Tcl word as written in the evaluated script.
    foreach {name word} {
        "not JSON"              {{not json}}
        "a Tcl dictionary"      {{{path: main.corla}}}
        "the empty string"      {{}}
        "two values"            {{{"a":1} {"b":2}}}
        "text after the value"  {{{"a":1}x}}
        "a trailing comma"      {{{"a":1,}}}
        "an unclosed array"     {{[1,2}}
        "a leading zero"        {{{"a":01}}}
        "a number too large"    {{{"a":1e999}}}
        "half a surrogate pair" {{"\ud800"}}
        "a raw control"         {"{\"a\":\"\x01\"}"}
        "a line feed"           {"{\"a\":\n1}"}
        "a carriage return"     {"{\"a\":1}\r"}
    } {
        set r [eval_tcl "list \[catch {::trov::rpc_call top $word} e\] \$e \$::errorCode"]
        lassign [dict get $r result] failed message code
        lappend out [list $name $failed $code [llength $::h_calls] \
            [regexp {^trov::rpc_call: the arguments of 'top' (are not one JSON value: .+|hold a line break; pass them as JSON on one line)$} $message]]
    }
    # Uncaught, the error ends the eval; the next request is answered at once.
    set r [eval_tcl {::trov::rpc_call compile_corla_module {{path: main.corla}}}]
    lappend out [dict get $r error message] [ok {expr {1 + 1}}]
} -result {{{not JSON} 1 {TROV RPC ARGS} 0 1} {{a Tcl dictionary} 1 {TROV RPC ARGS} 0 1} {{the empty string} 1 {TROV RPC ARGS} 0 1} {{two values} 1 {TROV RPC ARGS} 0 1} {{text after the value} 1 {TROV RPC ARGS} 0 1} {{a trailing comma} 1 {TROV RPC ARGS} 0 1} {{an unclosed array} 1 {TROV RPC ARGS} 0 1} {{a leading zero} 1 {TROV RPC ARGS} 0 1} {{a number too large} 1 {TROV RPC ARGS} 0 1} {{half a surrogate pair} 1 {TROV RPC ARGS} 0 1} {{a raw control} 1 {TROV RPC ARGS} 0 1} {{a line feed} 1 {TROV RPC ARGS} 0 1} {{a carriage return} 1 {TROV RPC ARGS} 0 1} {trov::rpc_call: the arguments of 'compile_corla_module' are not one JSON value: unexpected text at character 1} 2}

test rpc-3 {every JSON value passes unchanged} -body {
    set out {}
    foreach arguments {
        null true 5 -2.5e+3 {"text"} {[]} {{}} {{"path":"main.corla"}}
        {{"checkpoint":"a.dcp","exclude_sim_only":true,"n":-12}}
        { {"a" : [1, 2.5E3, true, null, {"b": "c\"d\\e\u00e9\ud83d\ude00"}]} }
        {"é✓"}
    } {
        eval_tcl "::trov::rpc_call echo [list $arguments]" [list {{"id":%ID%,"ok":true,"result":"ok"}}]
        lappend out [expr {[lindex $::h_calls 0] eq "{\"id\":[dict get [::json::json2dict [lindex $::h_calls 0]] id],\"rpc\":true,\"method\":\"echo\",\"args\":$arguments}"}]
    }
    set out
} -result {1 1 1 1 1 1 1 1 1 1 1}

test kwargs-1 {keyword arguments} -body {
    ok {
        proc ::kw {args} {::trov::kwargs $args {a 1 b 2 quiet 0 name {} offset 0}; return [list $a $b $__trov_kw_a_set $__trov_kw_b_set $quiet $name $offset]}
        set out [list [::kw -b 7] [::kw -quiet -name x] [::kw -offset -5] [::kw -name]]
        lappend out [catch {::kw -zzz 1} e] $e [catch {::kw word} e] $e
    }
} -result {{1 7 0 1 0 {} 0} {1 2 0 0 1 x 0} {1 2 0 0 0 {} -5} {1 2 0 0 0 1 0} 1 {kwargs: unknown flag '-zzz'; allowed: a, b, quiet, name, offset} 1 {kwargs: expected -flag, got 'word'}}

test global-call-1 {_trov_global_call runs the command in the global namespace} -body {
    ok {
        namespace eval ::lib {proc where {} {return lib}}
        proc ::where {} {return global}
        namespace eval ::lib {::_trov_global_call where}
    }
} -result global

# ---- Messages, stacks and markers ---------------------------------------------------------------

test msg-1 {message-formatted puts gets stack lines, others do not} -body {
    eval_tcl {proc ::warn_me {} {
        puts "WARNING: \[Test 1-1\] careful"
        puts "plain text"
        puts "  ERROR: indented"
        puts "INFO: no stack by default"
    }
    ::warn_me}
    set ::h_chunks
} -match regexp -result {^\{WARNING: \[Test 1-1\] careful
  at <input>:2 in ::warn_me
  at <input>:\d+
\} \{plain text
\} \{  ERROR: indented
  at <input>:4 in ::warn_me
  at <input>:\d+
\} \{INFO: no stack by default
\}$}

test msg-2 {send_msg_id during an eval is streamed with the normalized severity} -body {
    eval_tcl {proc ::raise_it {} {::common::send_msg_id {Test 2-2} critical_warning "odd thing"}
    ::raise_it}
    set ::h_chunks
} -match regexp -result {^\{CRITICAL WARNING: \[Test 2-2\] odd thing
  at <input>:1 in ::raise_it
  at <input>:\d+
\}$}

test msg-3 {frame descriptions and the stack cap} -body {
    ok {
        set long [string repeat x 200]
        set out [list \
            [::trov::format_frame {line 3 cmd foo} {}] \
            [::trov::format_frame {file /a/b.tcl line 7 proc ::p} {}] \
            [::trov::format_frame {proc ::q} {}] \
            [::trov::format_frame [list cmd $long] {}] \
            [::trov::format_frame {file /x/vivado-shim.tcl line 1} {}] \
            [::trov::format_frame {line 1 proc ::trov::x} {}] \
            [::trov::format_frame {} {::from_level a b}]]
        proc ::deep {n} {if {$n == 0} {return [llength [::trov::capture_stack 0]]}; ::deep [expr {$n - 1}]}
        lappend out [::deep 30]
        lappend out [::trov::normalize_severity " fatal_error "] [::trov::normalize_severity status] \
            [::trov::normalize_severity critical_warning] [::trov::normalize_severity odd]
    }
} -result [list <input>:3 "/a/b.tcl:7 in ::p" ::q "(cmd: [string repeat x 81]...)" {} {} ::from_level 20 ERROR INFO {CRITICAL WARNING} ODD]

test wrap-1 {procedures defined during an eval are wrapped once, helpers are not} -body {
    ok {
        namespace eval ::mylib {}
        proc ::mylib::to {} {return 1}
        proc ::mylib::convert {x} {return [expr {$x * 2}]}
        proc ::mylib::convert {x} {return [expr {$x * 2}]}
        proc ::mylib::Variant {v} {return [list Variant $v]}
        namespace eval ::mylib {proc inner {} {return in}}
        list [string first emit_pty_ctx_begin [info body ::mylib::to]] \
            [regexp -all emit_pty_ctx_begin [info body ::mylib::convert]] \
            [string first emit_pty_ctx_begin [info body ::mylib::Variant]] \
            [regexp -all emit_pty_ctx_begin [info body ::mylib::inner]] \
            [::mylib::convert 21]
    }
} -result {-1 1 -1 1 42}

test wrap-2 {a wrapped procedure keeps its errors and returns} -body {
    ok {
        proc ::fails {} {
            set a 1
            error "bad thing" {} {E CODE}
        }
        proc ::returns {} {
            return -code ok early
            return late
        }
        catch {::fails} msg opts
        list $msg [dict get $opts -errorcode] [::returns] \
            [string match "bad thing\n    while executing\n\"error \"bad thing\" {} {E CODE}\"\n    (procedure \"::fails\" line 3)*" [dict get $opts -errorinfo]]
    }
} -result {{bad thing} {E CODE} early 1}

test wrap-3 {constructors with built-ins named in full stay unwrapped; wrappers never call a namespace's own set, catch or return} -body {
    ok {
        namespace eval ::Kind {}
        proc ::Kind::set {v} {::return [::list set $v]}
        proc ::Kind::catch {} {::return [::list catch]}
        proc ::Kind::return {} {::return [::list return]}
        proc ::Kind::describe {v} {::return "kind [::lindex $v 0]"}
        list [string first emit_pty_ctx_begin [info body ::Kind::set]] \
            [string first emit_pty_ctx_begin [info body ::Kind::catch]] \
            [regexp -all emit_pty_ctx_begin [info body ::Kind::describe]] \
            [::Kind::describe [::Kind::set 3]] [::Kind::catch] [::Kind::return]
    }
} -result {-1 -1 1 {kind set} catch return}

test ctx-1 {context wrappers put markers around traceless Vivado output} -body {
    set before [string length [file_text $::workdir/term]]
    ok {proc ::make_ip {} {generate_netlist_ip -quiet}
    ::make_ip}
    set after [string range [file_text $::workdir/term] $before end]
    regexp -inline {__TROV_CTX_BEGIN__\n__TROV_CTX_FRAME__:[^\n]*\n(?:__TROV_CTX_FRAME__:[^\n]*\n)*__TROV_CTX_READY__\n__TROV_CTX_BEGIN__\n(?:__TROV_CTX_FRAME__:[^\n]*\n)+__TROV_CTX_READY__\nWARNING: [^\n]*\n__TROV_CTX_END__\n__TROV_CTX_END__\n} $after
} -match glob -result {*__TROV_CTX_FRAME__:<input>:1 in ::make_ip*}

# ---- Property dictionaries and the recorder -----------------------------------------------------

test props-1 {set_property calls are recorded per object key} -body {
    ok {
        set a [get_bd_cells /cips/cpm5]
        set b [get_bd_cells /cips/cpm5]
        set other [get_bd_cells /other]
        set_property -dict {A 1 B 2} -objects $a
        set_property -dict {C 3} $b
        set_property -name D -value 4 -objects $a
        set_property E 5 $a
        set_property F 6 -objects $other
        set_property A 9 $a
        list [::trov::user_props_dict $b] [::trov::user_props_dict $other] \
            [get_property A $b] [::trov::user_props_nested $a]
    }
} -result {{A 9 B 2 C 3 D 4 E 5} {} 9 {A {Scalar 9} B {Scalar 2} C {Scalar 3} D {Scalar 4} E {Scalar 5}}}

test props-2 {tagged trees from raw values and dotted names, and back} -body {
    ok {
        set tree [::trov::config_from_dotted_pairs {CONFIG.FREQ 100 CONFIG.MODE fast CONFIG.DEEP {X 1 Y 2}}]
        list [::trov::_lift_value {a 1 b 2}] [::trov::_lift_value {1 2}] [::trov::_lift_value word] \
            $tree [::trov::config_to_dotted_flat $tree]
    }
} -result {{Nested {a {Scalar 1} b {Scalar 2}}} {Scalar {1 2}} {Scalar word} {CONFIG {Nested {FREQ {Scalar 100} MODE {Scalar fast} DEEP {Nested {X {Scalar 1} Y {Scalar 2}}}}}} {CONFIG.FREQ 100 CONFIG.MODE fast CONFIG.DEEP {X 1 Y 2}}}

test props-3 {whole property dumps} -body {
    ok {
        set c [get_bd_cells /dump]
        list [::trov::props_dict $c] [dict get [::trov::props_nested $c] CONFIG]
    }
} -result {{CONFIG.CPM_CONFIG {A 1 B 2} CONFIG.FREQ 100 CONFIG.MODE fast NAME dump PATH /dump} {Nested {CPM_CONFIG {Nested {A {Scalar 1} B {Scalar 2}}} FREQ {Scalar 100} MODE {Scalar fast}}}}

test stop-1 {shutdown answers and exits} -body {
    set r [request {{"id":77,"op":"shutdown"}}]
    list [dict get $r id] [dict get $r ok] [dict get $r result] [next_message]
} -result {77 true {} {}}
stop

# ---- End markers, whatever user code does to the standard channels -----------------------------

# Each case starts a shim in the stand-in's main interpreter, runs `setup` (with %OUT% a file of
# the user's), then two more requests that call a wrapped Vivado command. Every request's end
# marker reaches the terminal (here the file the stand-in's standard output appends to) in order,
# with the context markers of the wrapped calls; the user's file holds what went to it (after
# `close stdout`, the file opened next is the new `stdout`, where Vivado's own output goes) and
# never a marker.
foreach {name setup wrote} {
    plain {set ::f [open %OUT% w]; puts $::f "user line"; close $::f} {user line?}
    redirect-stdout {close stdout; set ::f [open %OUT% w]; list} {WARNING: *?WARNING: *?}
    close-stdout {close stdout} {}
    redirect-stderr {close stderr; set ::f [open %OUT% w]; list} {}
    close-both {close stdout; close stderr; set ::f [open %OUT% w]; list} {WARNING: *?WARNING: *?}
    tty-opened {catch {close [open /dev/tty w]}; set ::f [open %OUT% w]; puts $::f "user line"; close $::f} {user line?}
} {
    test "marker-$name" "end markers reach the terminal: $name" -setup {
        start {TROV_END_MARKER_NONCE n0nce}
        set out $::workdir/out.log
        file delete $out
    } -body {
        set answers {}
        set ids {}
        foreach tcl [list [string map [list %OUT% $out] $setup] {catch generate_netlist_ip; set y 2} \
                         {catch generate_netlist_ip; set z 3}] {
            set response [eval_tcl $tcl]
            lappend answers [dict get $response ok] [dict get $response result]
            lappend ids $::next_id
        }
        # The markers are written before the answers, so they are in the file by now.
        set term [file_text $::workdir/term]
        set at -1
        set in_order 1
        foreach id $ids {
            set next [string first "__TROV_END__:n0nce:$id\n" $term]
            if {$next <= $at} {
                set in_order 0
            }
            set at $next
        }
        set user ""
        catch {set user [file_text $out]}
        list $answers $in_order [regexp -all {__TROV_CTX_END__} $term] [string match $wrote $user]
    } -cleanup {
        stop
    } -result {{true {} true 2 true 3} 1 2 1}
}

# ---- Start-up failures --------------------------------------------------------------------------

proc run_failing {env} {
    set status 0
    with_env $env {
        if {[catch {exec $::standin -mode tcl -nojournal -nolog -source $::shim \
                        > $::workdir/term 2> $::workdir/err < /dev/null} result opts]} {
            set status [lindex [dict get $opts -errorcode] end]
        }
    }
    return [list $status [lsearch -inline [split [file_text $::workdir/err] \n] {\[trov-shim\] *}]]
}

test fail-1 {start-up refuses a missing or bad address and a refused connection} -body {
    set closed [socket -server {} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $closed -sockname] 2]
    close $closed
    list [run_failing {TROV_PROTOCOL_ADDR {}}] [run_failing {TROV_PROTOCOL_ADDR nonsense}] \
        [run_failing [list TROV_PROTOCOL_ADDR 127.0.0.1:$port]]
} -match regexp -result {^\{1 \{\[trov-shim\] TROV_PROTOCOL_ADDR not set; exiting\}\} \{1 \{\[trov-shim\] invalid TROV_PROTOCOL_ADDR: nonsense\}\} \{1 \{\[trov-shim\] failed to connect to 127.0.0.1:\d+: couldn't open socket: connection refused\}\}$}

test close-1 {a closed socket ends the shim} -body {
    start
    close $::conn
    set deadline [expr {[clock milliseconds] + 10000}]
    while {[clock milliseconds] < $deadline && ![string match "*protocol socket closed; exiting*" [file_text $::workdir/err]]} {
        after 20
    }
    string match "*protocol socket closed; exiting*" [file_text $::workdir/err]
} -cleanup {
    stop
} -result 1

file delete -force $workdir
set failed $::tcltest::numTests(Failed)
cleanupTests
exit [expr {$failed > 0}]
