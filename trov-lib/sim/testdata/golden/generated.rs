//! Auto-generated from cindal.toml — do not edit.
//! Re-generate with: `trov test <name> --scaffold`
#![allow(dead_code)]

use crate::xyce::Xyce;
use lumetra::handles::SimHandle;
use lumetra::TestError;

/// Clock frequency in Hz.
pub const CLOCK_HZ: f64 = 100000000.0;
/// Clock period in seconds.
pub const CLOCK_PERIOD: f64 = 0.00000001;
/// Number of pipeline priming cycles.
pub const PRIME_CYCLES: u32 = 8u32;
/// Path to the Xyce netlist, relative to the crate root.
pub const NETLIST: &str = concat!(env!("CARGO_MANIFEST_DIR"), "/", "circuit/top.cir");
pub const DACA: &str = "YDAC!DACA";
pub const DAC_B: &str = "YDAC!DAC_B";

/// Signal handles for all mapped ports.
pub struct Signals {
    pub a_in: SimHandle,
    pub b_in: SimHandle,
}

impl Signals {
    /// Acquire signal handles from the top-level DUT.
    pub fn new(dut: &SimHandle) -> Result<Self, TestError> {
        Ok(Self {
            a_in: dut.get_child("a_in")?,
            b_in: dut.get_child("b_in")?,
        })
    }
}

/// Convert a 2-bit PAM4 binary string to a symbol voltage (0.0–3.0).
pub fn binstr_to_pam4(binstr: &str) -> f64 {
    match binstr {
        "00" => 0.0,
        "01" => 1.0,
        "10" => 2.0,
        "11" => 3.0,
        _ => {
            eprintln!("warning: unexpected PAM4 binstr '{binstr}', defaulting to 0");
            0.0
        }
    }
}

/// Convert an N-bit binary string to an unsigned integer as f64.
pub fn binstr_to_unsigned(binstr: &str) -> f64 {
    u64::from_str_radix(binstr, 2).unwrap_or(0) as f64
}

/// Read all mapped VHDL ports and update the corresponding Xyce DACs.
pub fn update_dacs(sigs: &Signals, xyce: &mut Xyce, t: f64) -> Result<(), String> {
    xyce.update_dac(
        DACA,
        &[t],
        &[binstr_to_pam4(
            &sigs.a_in.get_value_binstr().unwrap_or_default(),
        )],
    )?;
    xyce.update_dac(
        DAC_B,
        &[t],
        &[binstr_to_unsigned(
            &sigs.b_in.get_value_binstr().unwrap_or_default(),
        )],
    )?;
    Ok(())
}
