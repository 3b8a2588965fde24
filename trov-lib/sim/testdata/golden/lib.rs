//! Mixed-signal testbench.
//!
//! This file was scaffolded by `trov test --scaffold` and is yours to edit.
//! The `generated` module provides DAC constants, signal handles, encoding
//! helpers, and the `update_dacs()` bulk-update function.

mod generated;
mod xyce;

use generated::*;
use lumetra::clock::Clock;
use lumetra::executor;
use lumetra::handles::{SetAction, SimHandle};
use lumetra::triggers::{Edge, ReadWrite};
use lumetra::utils::ps;
use lumetra::TestError;
use std::future::Future;
use std::path::PathBuf;
use std::pin::Pin;
use xyce::Xyce;

#[no_mangle]
pub fn testbench_main(dut: SimHandle) -> Pin<Box<dyn Future<Output = Result<(), TestError>>>> {
    Box::pin(async move {
        println!("mixed-signal testbench started");
        let sigs = Signals::new(&dut)?;
        let clk = dut.get_child("clk")?;
        let netlist = PathBuf::from(NETLIST);
        let mut xyce = Xyce::new(&netlist).map_err(TestError::IoError)?;
        xyce.update_dac(DACA, &[0.0], &[0.0])
            .map_err(TestError::IoError)?;
        xyce.update_dac(DAC_B, &[0.0], &[0.0])
            .map_err(TestError::IoError)?;
        executor::spawn(Clock::new(clk.clone(), ps(5000)).run());
        ReadWrite::new().await;
        xyce.simulate_until(1e-12).map_err(TestError::IoError)?;
        let mut sim_time: f64 = 0.0;
        for _ in 0..PRIME_CYCLES {
            Edge::rising(&clk).await;
            sim_time += CLOCK_PERIOD;
            update_dacs(&sigs, &mut xyce, sim_time).map_err(TestError::IoError)?;
            xyce.simulate_until(sim_time + CLOCK_PERIOD * 0.9)
                .map_err(TestError::IoError)?;
        }
        for cycle in 0..16u32 {
            Edge::rising(&clk).await;
            sim_time += CLOCK_PERIOD;
            update_dacs(&sigs, &mut xyce, sim_time).map_err(TestError::IoError)?;
            xyce.simulate_until(sim_time + CLOCK_PERIOD * 0.9)
                .map_err(TestError::IoError)?;
            let v_p = xyce.get_circuit_value("V(OUT_P)");
            let v_n = xyce.get_circuit_value("V(OUT_N)");
            println!(
                "cycle={cycle:3} V(OUT_P)={v_p:+.4} V(OUT_N)={v_n:+.4} V(diff)={:+.4}",
                v_p - v_n
            );
        }
        println!("mixed-signal testbench complete");
        Ok(())
    })
}
