# The Vivado stand-in's Tcl (started by ../vivado, which see): evaluated at the top level of an
# interactive tclsh, as Vivado evaluates the file it is given with -source. It sources the real
# shim in this, the main interpreter, so that what user code does to the interpreter's standard
# channels takes effect as it does in Vivado. A Ctrl-C cancellation (`interp cancel -unwind`)
# then unwinds to the top level, as in Vivado; the unwound evaluation reports
# "INFO: [Common 17-344] 'source' was cancelled", and tclsh's prompt evaluates the lines typed on
# the terminal. The Vivado commands the shim and the tests use are small stubs that log every call
# and print Vivado-like terminal output; they write with `chan puts`, below the shim's capture of
# `puts`, as Vivado's compiled code writes to the terminal directly.
#
# Knobs (environment):
#   TROV_STANDIN_RECORD  file that receives the start-up facts and one line per stub call
#   TROV_STANDIN_CTRLC   unwind (default), cancel (catchable), error (the running stub fails),
#                        ignore
#   TROV_STANDIN_CTRLC_REPORT  where an unwinding Ctrl-C is reported: stderr (default, as tclsh
#                        reports the unwound evaluation), stdout, or none
#   TROV_STANDIN_FAULT   exit1 (exit 1 before sourcing), nosource (never source), slow (wait
#                        TROV_STANDIN_DELAY_MS first), grandchild (leave a child on the terminal),
#                        hang_exit (`exit` never returns), no_token, wrong_token, deaf (the
#                        prompt ignores the shim's `source` typed at it, and writes each such line
#                        to the FIFO TROV_STANDIN_FIFO when set), no_stdout (standard output is closed
#                        before the shim is sourced, as for a Vivado started without one)
#
# Besides the Vivado stubs, `flood N` writes N numbered lines to the terminal at full speed, and
# every `exit` is recorded before the process ends.

# What ../vivado passed on is taken out of the environment at once.
if {[info exists ::env(VIVADO_STANDIN_HOME)]} {
    set ::env(HOME) $::env(VIVADO_STANDIN_HOME)
    unset ::env(VIVADO_STANDIN_HOME)
} else {
    unset -nocomplain ::env(HOME)
}
namespace eval ::standin {
    variable shim_file $::env(VIVADO_STANDIN_SOURCE)
    variable argv [list -mode tcl -nojournal -nolog -source $shim_file]
    variable fault ""
    variable ctrlc unwind
    variable ctrlc_report stderr
    variable interrupted 0
    variable project ""
    # Objects: handles such as "bd_cell<N>" point at a PATH; every handle of one PATH shares one
    # property table.
    variable handle_path
    variable object_props
    array set handle_path {}
    array set object_props {}
    variable next_handle 0
    variable sourced 0
}
unset ::env(VIVADO_STANDIN_SOURCE)
if {[info exists ::env(TROV_STANDIN_FAULT)]} {
    set ::standin::fault $::env(TROV_STANDIN_FAULT)
}
if {[info exists ::env(TROV_STANDIN_CTRLC)]} {
    set ::standin::ctrlc $::env(TROV_STANDIN_CTRLC)
}
if {[info exists ::env(TROV_STANDIN_CTRLC_REPORT)]} {
    set ::standin::ctrlc_report $::env(TROV_STANDIN_CTRLC_REPORT)
}

proc standin_record {line} {
    if {![info exists ::env(TROV_STANDIN_RECORD)]} {
        return
    }
    set f [open $::env(TROV_STANDIN_RECORD) a]
    fconfigure $f -encoding utf-8
    # Not `puts`, which the shim wraps: after user code closed standard output, Tcl names the
    # file opened next `stdout`, and the shim would take the line for the request's output.
    chan puts $f $line
    close $f
}

# ---- Start-up facts -----------------------------------------------------------------------------

proc standin_record_facts {} {
    standin_record "argv $::standin::argv"
    foreach name [lsort [array names ::env]] {
        if {[string match TROV_* $name] || $name in {LANG LC_ALL HOME PATH}} {
            standin_record "env $name=$::env($name)"
        }
    }
    standin_record "cwd [pwd]"
    # /proc/self/stat: pid (comm) state ppid pgrp session tty_nr ...
    set f [open /proc/self/stat]
    set stat [read $f]
    close $f
    set fields [split [string trim [string range $stat [expr {[string last ")" $stat] + 2}] end]]]
    lassign $fields state ppid pgrp session tty_nr
    standin_record "pid [pid] pgrp $pgrp session $session tty_nr $tty_nr"
    set size ""
    catch {set size [exec stty size <@ stdin]}
    standin_record "tty_size $size"
    set fds {}
    foreach entry [lsort -dictionary [glob -nocomplain -tails -directory /proc/self/fd *]] {
        set target ""
        catch {set target [file readlink /proc/self/fd/$entry]}
        # The directory listing itself held a descriptor, closed again by now.
        if {$target ne ""} {
            lappend fds $entry
        }
    }
    standin_record "fds $fds"
}
# Descriptors are recorded before Expect is loaded, which opens some of its own.
standin_record_facts
package require Expect

# Vivado writes bare line feeds; the terminal turns them into CR LF.
fconfigure stdout -translation lf
fconfigure stderr -translation lf
puts "****** Vivado v2024.1 (64-bit) -- STAND-IN"
puts "  **** SW Build 0 on Thu Jan  1 00:00:00 UTC 1970"
puts ""
flush stdout

switch -- $::standin::fault {
    exit1 {
        puts stderr "vivado stand-in: failing at start as asked"
        flush stderr
        exit 1
    }
    slow {
        after $::env(TROV_STANDIN_DELAY_MS)
    }
    grandchild {
        exec sleep 300 &
    }
    no_token {
        unset -nocomplain ::env(TROV_PROTOCOL_TOKEN)
    }
    wrong_token {
        set ::env(TROV_PROTOCOL_TOKEN) [string repeat 0 64]
    }
}

# ---- The stubs ----------------------------------------------------------------------------------

proc standin_new_handle {path} {
    incr ::standin::next_handle
    set handle "bd_cell$::standin::next_handle"
    set ::standin::handle_path($handle) $path
    if {![info exists ::standin::object_props($path)]} {
        set ::standin::object_props($path) [dict create PATH $path NAME [file tail $path] \
            CONFIG.FREQ 100 CONFIG.MODE fast CONFIG.CPM_CONFIG {A 1 B 2}]
    }
    return $handle
}

proc standin_path_of {obj} {
    if {[info exists ::standin::handle_path($obj)]} {
        return $::standin::handle_path($obj)
    }
    if {[info exists ::standin::object_props($obj)]} {
        return $obj
    }
    error "ERROR: \[Common 17-161\] Invalid option value '$obj' specified for 'objects'."
}

proc stub_get_bd_cells {args} {
    standin_record "call get_bd_cells $args"
    set path [lindex $args end]
    if {![string match /* $path]} {
        set path /$path
    }
    return [standin_new_handle $path]
}

proc stub_list_property {args} {
    standin_record "call list_property $args"
    set obj [lindex $args end]
    return [lsort [dict keys $::standin::object_props([standin_path_of $obj])]]
}

proc stub_get_property {args} {
    standin_record "call get_property $args"
    set words [lsearch -all -inline -not -exact $args -quiet]
    lassign $words name obj
    if {[catch {standin_path_of $obj} path]} {
        # Objects that are not cells (a project, a plain name) have no properties here.
        return ""
    }
    set props $::standin::object_props($path)
    if {[dict exists $props $name]} {
        return [dict get $props $name]
    }
    if {"-quiet" ni $args} {
        chan puts "WARNING: \[Common 17-58\] '$name' is not a valid first argument to 'get_property'."
        flush stdout
    }
    return ""
}

proc stub_set_property {args} {
    standin_record "call set_property $args"
    set words [lsearch -all -inline -not -regexp $args {^-(quiet|verbose)$}]
    if {[lindex $words 0] eq "-dict"} {
        set pairs [lindex $words 1]
        set objects [lindex $words 2]
    } else {
        lassign $words name value objects
        set pairs [list $name $value]
    }
    foreach obj $objects {
        if {[catch {standin_path_of $obj} path]} {
            continue
        }
        foreach {name value} $pairs {
            if {[string match BAD* $name]} {
                # Vivado's compiled code prints this straight to the terminal.
                chan puts "WARNING: \[Common 17-1380\] Invalid parameter '$name' for object '$path'"
                flush stdout
                continue
            }
            dict set ::standin::object_props($path) $name $value
        }
    }
    return ""
}

proc stub_set_msg_config {args} {
    standin_record "call set_msg_config $args"
}

proc stub_set_param {args} {
    standin_record "call set_param $args"
}

proc stub_send_msg_id {id severity msg args} {
    standin_record "call send_msg_id $id $severity $msg"
    chan puts "[string toupper $severity]: \[$id\] $msg"
    flush stdout
}

proc stub_create_project {args} {
    standin_record "call create_project $args"
    set name ""
    set dir ""
    set in_memory 0
    for {set i 0} {$i < [llength $args]} {incr i} {
        switch -- [lindex $args $i] {
            -name {set name [lindex $args [incr i]]}
            -part {set part [lindex $args [incr i]]}
            -dir {set dir [lindex $args [incr i]]}
            -in_memory {set in_memory 1}
        }
    }
    if {[info exists part] && [string match BAD* $part]} {
        error "ERROR: \[Coretcl 2-106\] Specified part could not be found."
    }
    if {!$in_memory} {
        file mkdir $dir
        set f [open [file join $dir $name.xpr] w]
        puts $f "<Project Name=\"$name\" Part=\"$part\"/>"
        close $f
    }
    set ::standin::project $name
    return $name
}

proc stub_open_project {path} {
    standin_record "call open_project $path"
    if {![file isfile $path]} {
        error "ERROR: \[Coretcl 2-78\] Project file '$path' does not exist"
    }
    set f [open $path]
    set text [read $f]
    close $f
    if {![regexp {Name="([^"]*)"} $text -> ::standin::project]} {
        error "ERROR: \[Coretcl 2-1\] Could not open project '$path'"
    }
    return $::standin::project
}

proc stub_current_project {args} {
    return $::standin::project
}

proc stub_generate_netlist_ip {args} {
    standin_record "call generate_netlist_ip $args"
    chan puts "WARNING: \[IP_Flow 19-3664\] No IPs found for netlist generation"
    flush stdout
    return ""
}

# Called by the paced stubs between steps: a Ctrl-C that is not ignored ends the stub, so that the
# cancellation requested of the interpreter takes effect at once, as inside Vivado's commands.
proc standin_check_interrupt {} {
    if {$::standin::interrupted} {
        set ::standin::interrupted 0
        error "ERROR: \[Common 17-69\] Command failed: interrupted by the user"
    }
}

# Paced Vivado-like terminal output: every severity, continuations within and outside the
# joiner's window, carriage-return progress, a "Wrote  : <...>" line and non-ASCII text.
# `-log FILE` copies FILE to the terminal at full speed instead; `-pace MS` sets the pause
# between lines and `-steps N` repeats the middle section.
proc stub_synth_design {args} {
    standin_record "call synth_design $args"
    set pace 5
    set steps 1
    set log ""
    for {set i 0} {$i < [llength $args]} {incr i} {
        switch -- [lindex $args $i] {
            -pace {set pace [lindex $args [incr i]]}
            -steps {set steps [lindex $args [incr i]]}
            -log {set log [lindex $args [incr i]]}
        }
    }
    if {$log ne ""} {
        set f [open $log rb]
        fconfigure stdout -translation binary
        fcopy $f stdout
        close $f
        flush stdout
        fconfigure stdout -translation lf
        return "synth_design completed"
    }
    fconfigure stdout -encoding utf-8
    set say {{text} {chan puts $text; flush stdout}}
    apply $say "Command: synth_design $args"
    apply $say "INFO: \[Synth 8-7079\] Multithreading enabled for synth_design using a maximum of 2 processes."
    for {set step 1} {$step <= $steps} {incr step} {
        after $pace
        standin_check_interrupt
        apply $say "WARNING: \[Synth 8-7129\] Port clk_$step in module top is either unconnected or has no load"
        apply $say "   (first continuation line)"
        after $pace
        standin_check_interrupt
        apply $say "CRITICAL WARNING: \[Constraints 18-619\] A clock with name 'clk' already exists"
        apply $say "Phase $step Synthesis"
        chan puts -nonewline "Progress 10%\rProgress 50%\rProgress 100%\r\n"
        flush stdout
        after $pace
        standin_check_interrupt
        apply $say "ERROR: \[Synth 8-439\] module 'missing_$step' not found"
        after 40
        apply $say "   (late continuation line)"
        # Escaped, so that the text is the same whatever encoding tclsh reads this file in.
        apply $say "INFO: \[Common 17-1\] Gr\u00f6\u00dfe \u2713 gepr\u00fcft"
        apply $say "Wrote  : <top_$step.dcp>"
    }
    apply $say "synth_design completed successfully"
    return "synth_design completed"
}

# A flood of plain lines straight to the terminal, written in large blocks as a busy tool would.
proc stub_flood {n} {
    standin_record "call flood $n"
    fconfigure stdout -buffering full -buffersize 65536
    for {set i 1} {$i <= $n} {incr i} {
        chan puts "flood line $i of $n"
    }
    flush stdout
    fconfigure stdout -buffering line
    return "flood done"
}

foreach stub {
    get_bd_cells list_property get_property set_property set_msg_config set_param
    create_project open_project current_project generate_netlist_ip synth_design flood
} {
    interp alias {} $stub {} stub_$stub
}
namespace eval ::common {}
interp alias {} ::common::send_msg_id {} stub_send_msg_id

rename exit standin_real_exit
if {$::standin::fault eq "hang_exit"} {
    proc exit {args} {
        standin_record "call exit $args (hanging)"
        while {1} {
            after 1000
        }
    }
} else {
    # Tells a process that ended on request from one that was killed.
    proc exit {args} {
        standin_record "call exit $args"
        standin_real_exit {*}$args
    }
}

# ---- Ctrl-C -------------------------------------------------------------------------------------

# The flag is set before the cancellation, which ends this handler's own evaluation too. An
# unwinding cancellation stops the running stub itself, which then never clears the flag.
proc standin_sigint {} {
    standin_record "sigint $::standin::ctrlc"
    switch -- $::standin::ctrlc {
        unwind {
            # tclsh reports the unwound evaluation's result on `stderr`, wherever user code sent
            # it; the report may be asked to go to `stdout` instead, or nowhere, as nothing
            # promises where Vivado's own goes. (An empty result would be Tcl's own "eval
            # unwound": a blank stands for none.)
            set report "INFO: \[Common 17-344\] 'source' was cancelled"
            switch -- $::standin::ctrlc_report {
                stdout {
                    catch {
                        chan puts stdout $report
                        flush stdout
                    }
                    set report " "
                }
                none {set report " "}
            }
            interp cancel -unwind -- {} $report
        }
        cancel {
            set ::standin::interrupted 1
            interp cancel
        }
        error {set ::standin::interrupted 1}
        ignore {}
    }
}
trap standin_sigint SIGINT

# ---- Sourcing, then tclsh's prompt --------------------------------------------------------------

if {$::standin::fault eq "nosource"} {
    while {[gets stdin line] >= 0} {}
    standin_real_exit 0
}
if {$::standin::fault eq "deaf"} {
    # Sourcing the shim again, as the agent types it at the prompt, is ignored.
    rename source standin_real_source
    proc source {args} {
        if {[lindex $args end] ne $::standin::shim_file || !$::standin::sourced} {
            if {[lindex $args end] eq $::standin::shim_file} {
                set ::standin::sourced 1
            }
            return [uplevel 1 [list standin_real_source {*}$args]]
        }
        set line [concat source $args]
        standin_record "ignored $line"
        if {[info exists ::env(TROV_STANDIN_FIFO)]} {
            set fifo [open $::env(TROV_STANDIN_FIFO) w]
            puts $fifo $line
            close $fifo
        }
    }
}

chan puts "source $::standin::shim_file"
flush stdout
if {$::standin::fault eq "no_stdout"} {
    close stdout
}
# A failure of the shim is reported as Vivado reports it; an unwinding cancellation passes every
# `catch` and ends this file, and tclsh prints its message.
if {[catch {source $::standin::shim_file} result]} {
    catch {
        chan puts "ERROR: \[Common 17-39\] 'source' failed due to earlier errors. ($result)"
    }
}
