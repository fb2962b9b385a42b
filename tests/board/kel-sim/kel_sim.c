// SPDX-License-Identifier: GPL-2.0
/*
 * kel-sim: the kel controller's PTP clock, PWM output, reload timer and GPIO
 * lines, for the virtual board, which has none of them. Test use only.
 *
 * - /dev/ptpN: a clock on the raw monotonic clock plus an offset, with four
 *   external-timestamp inputs. The PWM output is wired to input 3.
 * - pwmchip0: one channel. Its periods come from the up-counting timer whose
 *   reload register is at 0x4804A040: the timer counts at 24 MHz (off by
 *   `ppm` against the PTP clock) from the reload value to the overflow, and
 *   reloads the register's value at each overflow, where a period starts.
 *   Each rising edge is timestamped on input 3 while that input is on.
 *   Normal polarity rises where a period starts, inversed a duty cycle
 *   later; a period no longer than the duty cycle (or a duty cycle of 0)
 *   gives no rising edge, as the output never changes.
 * - gpiochip "kel-sim": eight lines whose input levels a test drives through
 *   debugfs, each with an edge interrupt.
 *
 * Edge times follow from the periods alone, not from when a kernel timer ran:
 * an hrtimer only paces the simulation, catching up to the present in order
 * each time it fires, so a slow emulator delays events but does not move them.
 *
 * Module parameters: offset_ns (the clock's time at load), ppm (the timer's
 * frequency error against the clock), clock_delay_ms (the clock registered
 * that long after load, as a late clock driver), no_irq_lines (GPIO lines
 * without an interrupt).
 *
 * debugfs, under kel-sim/:
 *   state  "key value" lines (see kel_state_show())
 *   edges  the PTP times (ns) of the last KEL_EDGE_HISTORY rising edges,
 *          oldest first, one per line
 *   gpio   write "LINE LEVEL" to drive an input; reads "LINE LEVEL" per line
 */
#include <linux/bitops.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/gpio/driver.h>
#include <linux/hrtimer.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/ptp_clock_kernel.h>
#include <linux/pwm.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#define KEL_TIMER_BASE		0x4804A000
#define KEL_TIMER_SIZE		0x1000
#define KEL_RELOAD_AT		0x40
#define KEL_COUNTS_PER_US	24

#define KEL_EXTTS_CHANNELS	4
#define KEL_PWM_EXTTS		3
#define KEL_EDGE_HISTORY	256
#define KEL_GPIO_LINES		8

/*
 * A reload near 0xFFFFFFFF would make periods of a few counts; the kernel
 * cannot simulate those, so no period is shorter than this.
 */
#define KEL_MIN_PERIOD_NS	10000ULL
/* The longest period the 32-bit timer can count at 24 MHz. */
#define KEL_MAX_PERIOD_NS	div_u64((u64)U32_MAX * 1000, KEL_COUNTS_PER_US)
/* Pacing: at most one catch-up every this often, and a bounded one. */
#define KEL_PACE_NS		200000
#define KEL_PERIODS_PER_RUN	4096
#define KEL_PPM_LIMIT		100000

static unsigned long long offset_ns;
module_param(offset_ns, ullong, 0444);
MODULE_PARM_DESC(offset_ns, "PTP clock time at load, in ns (default 0)");

static int ppm;
static int kel_ppm_set(const char *text, const struct kernel_param *kp)
{
	int value;
	int err = kstrtoint(text, 0, &value);

	if (err)
		return err;
	if (value < -KEL_PPM_LIMIT || value > KEL_PPM_LIMIT)
		return -ERANGE;
	WRITE_ONCE(*(int *)kp->arg, value);
	return 0;
}

static const struct kernel_param_ops kel_ppm_ops = {
	.set = kel_ppm_set,
	.get = param_get_int,
};
module_param_cb(ppm, &kel_ppm_ops, &ppm, 0644);
MODULE_PARM_DESC(ppm, "frequency error of the PWM timer against the PTP clock, in ppm (default 0, at most +-100000; may change while loaded)");

static unsigned int no_irq_lines;
module_param(no_irq_lines, uint, 0444);
MODULE_PARM_DESC(no_irq_lines, "mask of GPIO lines that get no interrupt, as lines of a real board may (default 0: all have one)");

static unsigned int clock_delay_ms;
module_param(clock_delay_ms, uint, 0444);
MODULE_PARM_DESC(clock_delay_ms, "register the PTP clock this long after load, as a clock driver bound late (default 0: at once)");

static struct kel_sim {
	void __iomem *timer;
	struct platform_device *pdev;

	/* Guards everything below up to the GPIO part. */
	spinlock_t lock;

	/* PTP time = base_ptp + raw time since base_raw, scaled by adj_ppb. */
	u64 base_raw;
	s64 base_ptp;
	long adj_ppb;
	struct ptp_clock *ptp;
	unsigned long extts_on;

	struct pwm_chip pwm;
	bool enabled;
	bool inversed;
	u64 period;
	u64 duty;

	/* The simulated output while enabled. */
	struct hrtimer pacer;
	bool running;
	bool first;		/* no period has run since the output started */
	s64 next_start;		/* PTP time of the next period not yet run */
	u64 last_len;		/* PTP ns of the period that ran last */
	u32 reload_in_force;	/* reload taken at the last overflow */
	s64 edges[KEL_EDGE_HISTORY];
	u64 edge_count;
	u64 event_count;

	/* GPIO: taken inside the irq core's locks, hence raw. */
	raw_spinlock_t gpio_lock;
	struct gpio_chip gc;
	unsigned long levels;		/* driven from outside */
	unsigned long outputs;		/* lines set as outputs */
	unsigned long out_values;
	unsigned long unmasked;
	unsigned long pending;
	unsigned int irq_type[KEL_GPIO_LINES];
	struct irq_work irq_work;

	struct dentry *debugfs;
} sim;

/* --- the PTP clock --------------------------------------------------------- */

/* ns scaled by ppb parts per billion, signed. */
static s64 kel_scaled(u64 ns, long ppb)
{
	if (ppb == 0)
		return 0;
	if (ppb > 0)
		return mul_u64_u64_div_u64(ns, ppb, NSEC_PER_SEC);
	return -(s64)mul_u64_u64_div_u64(ns, -(u64)ppb, NSEC_PER_SEC);
}

static s64 kel_ptp_at_locked(u64 raw)
{
	u64 elapsed = raw - sim.base_raw;

	return sim.base_ptp + (s64)elapsed + kel_scaled(elapsed, sim.adj_ppb);
}

static s64 kel_ptp_now_locked(void)
{
	return kel_ptp_at_locked(ktime_get_raw_ns());
}

/*
 * A step of the clock to new_time at raw time raw: edges still to come
 * happen at the same physical instants, so their PTP times move with it.
 */
static void kel_step_locked(u64 raw, s64 new_time)
{
	s64 delta = new_time - kel_ptp_at_locked(raw);

	sim.base_raw = raw;
	sim.base_ptp = new_time;
	sim.next_start += delta;
}

static int kel_ptp_gettime(struct ptp_clock_info *info, struct timespec64 *ts)
{
	unsigned long flags;
	s64 now;

	spin_lock_irqsave(&sim.lock, flags);
	now = kel_ptp_now_locked();
	spin_unlock_irqrestore(&sim.lock, flags);
	*ts = ns_to_timespec64(now);
	return 0;
}

static int kel_ptp_settime(struct ptp_clock_info *info, const struct timespec64 *ts)
{
	unsigned long flags;

	spin_lock_irqsave(&sim.lock, flags);
	kel_step_locked(ktime_get_raw_ns(), timespec64_to_ns(ts));
	spin_unlock_irqrestore(&sim.lock, flags);
	return 0;
}

static int kel_ptp_adjtime(struct ptp_clock_info *info, s64 delta)
{
	unsigned long flags;
	u64 raw;

	spin_lock_irqsave(&sim.lock, flags);
	/* One reading of the clock, so the step is exactly delta. */
	raw = ktime_get_raw_ns();
	kel_step_locked(raw, kel_ptp_at_locked(raw) + delta);
	spin_unlock_irqrestore(&sim.lock, flags);
	return 0;
}

static int kel_ptp_adjfine(struct ptp_clock_info *info, long scaled_ppm)
{
	unsigned long flags;
	u64 raw;

	spin_lock_irqsave(&sim.lock, flags);
	/* The time so far keeps the old rate. */
	raw = ktime_get_raw_ns();
	sim.base_ptp = kel_ptp_at_locked(raw);
	sim.base_raw = raw;
	sim.adj_ppb = scaled_ppm_to_ppb(scaled_ppm);
	spin_unlock_irqrestore(&sim.lock, flags);
	return 0;
}

static int kel_ptp_enable(struct ptp_clock_info *info, struct ptp_clock_request *rq, int on)
{
	unsigned long flags;

	if (rq->type != PTP_CLK_REQ_EXTTS)
		return -EOPNOTSUPP;
	if (rq->extts.index >= KEL_EXTTS_CHANNELS)
		return -EINVAL;
	/* The inputs latch rising edges only. */
	if (on && (rq->extts.flags & PTP_FALLING_EDGE))
		return -EOPNOTSUPP;

	spin_lock_irqsave(&sim.lock, flags);
	if (on)
		__set_bit(rq->extts.index, &sim.extts_on);
	else
		__clear_bit(rq->extts.index, &sim.extts_on);
	spin_unlock_irqrestore(&sim.lock, flags);
	return 0;
}

static struct ptp_clock_info kel_ptp_info = {
	.owner = THIS_MODULE,
	.name = "kel-sim",
	.max_adj = 500000,
	.n_ext_ts = KEL_EXTTS_CHANNELS,
	.adjfine = kel_ptp_adjfine,
	.adjtime = kel_ptp_adjtime,
	.gettime64 = kel_ptp_gettime,
	.settime64 = kel_ptp_settime,
	.enable = kel_ptp_enable,
};

/* --- the timer and the PWM output ------------------------------------------ */

static u32 kel_reload_for(u64 period)
{
	return U32_MAX - (u32)div_u64(period * KEL_COUNTS_PER_US, 1000);
}

/* PTP ns of one timer period that starts from `reload`. */
static u64 kel_period_ns_locked(u32 reload)
{
	u64 counts = U32_MAX - reload;
	u64 per_s = (u64)KEL_COUNTS_PER_US * (1000000 + READ_ONCE(ppm));
	u64 raw_ns = div64_u64(counts * NSEC_PER_SEC + per_s / 2, per_s);
	u64 ns = raw_ns + kel_scaled(raw_ns, sim.adj_ppb);

	return max(ns, KEL_MIN_PERIOD_NS);
}

/* When the period starting at `start` shows its rising edge, if any. */
static s64 kel_edge_due_locked(s64 start)
{
	return sim.inversed ? start + (s64)sim.duty : start;
}

static void kel_edge_locked(s64 at)
{
	sim.edges[sim.edge_count % KEL_EDGE_HISTORY] = at;
	sim.edge_count++;
	if (test_bit(KEL_PWM_EXTTS, &sim.extts_on)) {
		struct ptp_clock_event event = {
			.type = PTP_CLOCK_EXTTS,
			.index = KEL_PWM_EXTTS,
			.timestamp = at,
		};

		/* Channels can only be on once the clock exists. */
		ptp_clock_event(sim.ptp, &event);
		sim.event_count++;
	}
}

/*
 * One timer period: the overflow that starts it takes the reload value in
 * force, which sets when the next one starts.
 */
static void kel_run_period_locked(void)
{
	s64 start = sim.next_start;
	u32 reload = readl(sim.timer + KEL_RELOAD_AT);
	u64 len = kel_period_ns_locked(reload);

	if (!sim.inversed) {
		/* High from the start for `duty`; no edge if it never went low. */
		if (sim.duty > 0 && (sim.first || sim.duty < sim.last_len))
			kel_edge_locked(start);
	} else if (sim.duty > 0 && sim.duty < len) {
		/* Low for `duty`, then high up to the period's end. */
		kel_edge_locked(start + sim.duty);
	}
	sim.first = false;
	sim.last_len = len;
	sim.reload_in_force = reload;
	sim.next_start = start + len;
}

static enum hrtimer_restart kel_pacer_fire(struct hrtimer *timer)
{
	unsigned long flags;
	unsigned int runs = 0;
	s64 now, due;
	u64 wait;

	spin_lock_irqsave(&sim.lock, flags);
	if (!sim.running) {
		spin_unlock_irqrestore(&sim.lock, flags);
		return HRTIMER_NORESTART;
	}
	now = kel_ptp_now_locked();
	while (runs < KEL_PERIODS_PER_RUN && kel_edge_due_locked(sim.next_start) <= now) {
		kel_run_period_locked();
		runs++;
	}
	due = kel_edge_due_locked(sim.next_start);
	wait = due > now ? due - now : 0;
	spin_unlock_irqrestore(&sim.lock, flags);

	hrtimer_set_expires(timer, ktime_add_ns(hrtimer_cb_get_time(timer), max_t(u64, wait, KEL_PACE_NS)));
	return HRTIMER_RESTART;
}

static void kel_output_stop(void)
{
	unsigned long flags;

	spin_lock_irqsave(&sim.lock, flags);
	sim.running = false;
	spin_unlock_irqrestore(&sim.lock, flags);
	hrtimer_cancel(&sim.pacer);
}

static int kel_pwm_apply(struct pwm_chip *chip, struct pwm_device *pwm, const struct pwm_state *state)
{
	unsigned long flags;
	bool start, stop;

	if (state->period < KEL_MIN_PERIOD_NS || state->period > KEL_MAX_PERIOD_NS)
		return -EINVAL;

	spin_lock_irqsave(&sim.lock, flags);
	/* Like the board's driver, a new period programs the timer's reload. */
	if (state->period != sim.period)
		writel(kel_reload_for(state->period), sim.timer + KEL_RELOAD_AT);
	sim.period = state->period;
	sim.duty = state->duty_cycle;
	sim.inversed = state->polarity == PWM_POLARITY_INVERSED;
	start = state->enabled && !sim.enabled;
	stop = !state->enabled && sim.enabled;
	sim.enabled = state->enabled;
	if (start) {
		/* The first period starts now, from the reload in force. */
		sim.next_start = kel_ptp_now_locked();
		sim.first = true;
		sim.running = true;
	}
	spin_unlock_irqrestore(&sim.lock, flags);

	if (stop)
		kel_output_stop();
	if (start)
		hrtimer_start(&sim.pacer, 0, HRTIMER_MODE_REL_SOFT);
	return 0;
}

static const struct pwm_ops kel_pwm_ops = {
	.apply = kel_pwm_apply,
	.owner = THIS_MODULE,
};

/* --- GPIO lines ------------------------------------------------------------ */

static int kel_gpio_get_direction(struct gpio_chip *gc, unsigned int line)
{
	return test_bit(line, &sim.outputs) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int kel_gpio_direction_input(struct gpio_chip *gc, unsigned int line)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	__clear_bit(line, &sim.outputs);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	return 0;
}

static int kel_gpio_direction_output(struct gpio_chip *gc, unsigned int line, int value)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	__assign_bit(line, &sim.out_values, value);
	__set_bit(line, &sim.outputs);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	return 0;
}

static int kel_gpio_level_locked(unsigned int line)
{
	return test_bit(line, test_bit(line, &sim.outputs) ? &sim.out_values : &sim.levels);
}

static int kel_gpio_get(struct gpio_chip *gc, unsigned int line)
{
	unsigned long flags;
	int level;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	level = kel_gpio_level_locked(line);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	return level;
}

static void kel_gpio_set(struct gpio_chip *gc, unsigned int line, int value)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	__assign_bit(line, &sim.out_values, value);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
}

/* The outside world drives an input line; an edge its trigger selects fires. */
static void kel_gpio_drive(unsigned int line, unsigned int level)
{
	unsigned long flags;
	bool fire = false;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	if (test_bit(line, &sim.levels) != !!level) {
		unsigned int edge = level ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;

		__assign_bit(line, &sim.levels, level);
		if (!test_bit(line, &sim.outputs) && test_bit(line, &sim.unmasked) &&
		    (sim.irq_type[line] & edge)) {
			__set_bit(line, &sim.pending);
			fire = true;
		}
	}
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	/* Handlers run in hard interrupt context, as a real controller's do. */
	if (fire)
		irq_work_queue(&sim.irq_work);
}

static void kel_gpio_irq_work(struct irq_work *work)
{
	unsigned long flags, pending;
	unsigned int line;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	pending = sim.pending;
	sim.pending = 0;
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	for_each_set_bit(line, &pending, KEL_GPIO_LINES)
		generic_handle_domain_irq(sim.gc.irq.domain, line);
}

static void kel_irq_mask(struct irq_data *d)
{
	irq_hw_number_t line = irqd_to_hwirq(d);
	unsigned long flags;

	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	__clear_bit(line, &sim.unmasked);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	gpiochip_disable_irq(&sim.gc, line);
}

static void kel_irq_unmask(struct irq_data *d)
{
	irq_hw_number_t line = irqd_to_hwirq(d);
	unsigned long flags;

	gpiochip_enable_irq(&sim.gc, line);
	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	__set_bit(line, &sim.unmasked);
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
}

static int kel_irq_set_type(struct irq_data *d, unsigned int type)
{
	irq_hw_number_t line = irqd_to_hwirq(d);
	unsigned long flags;

	/* Edge detection only, as the sysfs edge files ask for. */
	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL;
	raw_spin_lock_irqsave(&sim.gpio_lock, flags);
	sim.irq_type[line] = type;
	raw_spin_unlock_irqrestore(&sim.gpio_lock, flags);
	return 0;
}

static const struct irq_chip kel_irq_chip = {
	.name = "kel-sim",
	.irq_mask = kel_irq_mask,
	.irq_unmask = kel_irq_unmask,
	.irq_set_type = kel_irq_set_type,
	.flags = IRQCHIP_IMMUTABLE | IRQCHIP_SKIP_SET_WAKE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

static void kel_irq_valid_mask(struct gpio_chip *gc, unsigned long *valid, unsigned int lines)
{
	unsigned int line;

	for (line = 0; line < lines; line++)
		if (no_irq_lines & BIT(line))
			clear_bit(line, valid);
}

/* --- debugfs --------------------------------------------------------------- */

static int kel_state_show(struct seq_file *s, void *unused)
{
	unsigned long flags;
	unsigned int channel;
	u32 reload = readl(sim.timer + KEL_RELOAD_AT);

	spin_lock_irqsave(&sim.lock, flags);
	seq_printf(s, "pwm_enabled %d\n", sim.enabled);
	seq_printf(s, "pwm_period_ns %llu\n", sim.period);
	seq_printf(s, "pwm_duty_ns %llu\n", sim.duty);
	seq_printf(s, "pwm_polarity %s\n", sim.inversed ? "inversed" : "normal");
	for (channel = 0; channel < KEL_EXTTS_CHANNELS; channel++)
		seq_printf(s, "extts%u %d\n", channel, test_bit(channel, &sim.extts_on));
	seq_printf(s, "reload 0x%08x\n", reload);
	seq_printf(s, "reload_in_force 0x%08x\n", sim.reload_in_force);
	seq_printf(s, "timer_period_ns %llu\n", sim.last_len);
	seq_printf(s, "ppm %d\n", READ_ONCE(ppm));
	seq_printf(s, "ptp_index %d\n", READ_ONCE(sim.ptp) ? ptp_clock_index(sim.ptp) : -1);
	seq_printf(s, "ptp_time_ns %lld\n", kel_ptp_now_locked());
	seq_printf(s, "edges %llu\n", sim.edge_count);
	seq_printf(s, "events %llu\n", sim.event_count);
	spin_unlock_irqrestore(&sim.lock, flags);
	seq_printf(s, "pwm_base %d\n", sim.pwm.base);
	seq_printf(s, "gpio_base %d\n", sim.gc.base);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(kel_state);

static int kel_edges_show(struct seq_file *s, void *unused)
{
	unsigned long flags;
	u64 first, i;

	spin_lock_irqsave(&sim.lock, flags);
	first = sim.edge_count > KEL_EDGE_HISTORY ? sim.edge_count - KEL_EDGE_HISTORY : 0;
	for (i = first; i < sim.edge_count; i++)
		seq_printf(s, "%lld\n", sim.edges[i % KEL_EDGE_HISTORY]);
	spin_unlock_irqrestore(&sim.lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(kel_edges);

static int kel_gpio_show(struct seq_file *s, void *unused)
{
	unsigned int line;

	for (line = 0; line < KEL_GPIO_LINES; line++)
		seq_printf(s, "%u %d\n", line, kel_gpio_get(&sim.gc, line));
	return 0;
}

static int kel_gpio_open(struct inode *inode, struct file *file)
{
	return single_open(file, kel_gpio_show, inode->i_private);
}

/* "LINE LEVEL", e.g. "3 1": anything else is refused whole. */
static ssize_t kel_gpio_write(struct file *file, const char __user *from, size_t len, loff_t *pos)
{
	char text[32];
	char *rest, *line_text;
	unsigned int line, level;

	if (len >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, from, len))
		return -EFAULT;
	text[len] = '\0';
	rest = strim(text);
	line_text = strsep(&rest, " \t");
	if (!rest)
		return -EINVAL;
	rest = skip_spaces(rest);
	if (kstrtouint(line_text, 10, &line) || kstrtouint(rest, 10, &level) ||
	    line >= KEL_GPIO_LINES || level > 1)
		return -EINVAL;
	kel_gpio_drive(line, level);
	return len;
}

static const struct file_operations kel_gpio_fops = {
	.owner = THIS_MODULE,
	.open = kel_gpio_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = kel_gpio_write,
};

/* --- load and unload ------------------------------------------------------- */

/* The clock of a late clock driver (clock_delay_ms). */
static void kel_clock_register(struct work_struct *work)
{
	struct ptp_clock *ptp = ptp_clock_register(&kel_ptp_info, &sim.pdev->dev);

	if (IS_ERR_OR_NULL(ptp)) {
		pr_err("kel-sim: the PTP clock could not be registered (%ld)\n", ptp ? PTR_ERR(ptp) : -ENODEV);
		return;
	}
	WRITE_ONCE(sim.ptp, ptp);
	pr_info("kel-sim: ptp%d, %u ms after load\n", ptp_clock_index(ptp), clock_delay_ms);
}

static DECLARE_DELAYED_WORK(kel_clock_work, kel_clock_register);

static int __init kel_sim_init(void)
{
	struct gpio_irq_chip *girq;
	int err;

	if (offset_ns > KTIME_MAX / 2) {
		pr_err("kel-sim: offset_ns %llu is too large\n", offset_ns);
		return -EINVAL;
	}
	/* /dev/mem maps the same page for the tool, which it refuses for RAM. */
	if (region_intersects(KEL_TIMER_BASE, KEL_TIMER_SIZE, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE) !=
	    REGION_DISJOINT) {
		pr_err("kel-sim: the timer page at %#x is System RAM: boot with mem= arguments that leave it out\n",
		       KEL_TIMER_BASE);
		return -EBUSY;
	}
	/* Not requested as a region: IO_STRICT_DEVMEM would then keep /dev/mem off it. */
	sim.timer = ioremap(KEL_TIMER_BASE, KEL_TIMER_SIZE);
	if (!sim.timer)
		return -ENOMEM;
	/* The reset value: no period programmed yet. */
	writel(0, sim.timer + KEL_RELOAD_AT);

	spin_lock_init(&sim.lock);
	raw_spin_lock_init(&sim.gpio_lock);
	hrtimer_init(&sim.pacer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	sim.pacer.function = kel_pacer_fire;
	init_irq_work(&sim.irq_work, kel_gpio_irq_work);
	sim.base_raw = ktime_get_raw_ns();
	sim.base_ptp = offset_ns;

	sim.pdev = platform_device_register_simple("kel-sim", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(sim.pdev)) {
		err = PTR_ERR(sim.pdev);
		goto unmap;
	}

	if (clock_delay_ms == 0) {
		sim.ptp = ptp_clock_register(&kel_ptp_info, &sim.pdev->dev);
		if (IS_ERR_OR_NULL(sim.ptp)) {
			err = sim.ptp ? PTR_ERR(sim.ptp) : -ENODEV;
			goto unregister_device;
		}
	}

	sim.pwm.dev = &sim.pdev->dev;
	sim.pwm.ops = &kel_pwm_ops;
	sim.pwm.npwm = 1;
	err = pwmchip_add(&sim.pwm);
	if (err)
		goto unregister_clock;

	sim.gc.label = "kel-sim";
	sim.gc.parent = &sim.pdev->dev;
	sim.gc.owner = THIS_MODULE;
	sim.gc.base = -1;
	sim.gc.ngpio = KEL_GPIO_LINES;
	sim.gc.get_direction = kel_gpio_get_direction;
	sim.gc.direction_input = kel_gpio_direction_input;
	sim.gc.direction_output = kel_gpio_direction_output;
	sim.gc.get = kel_gpio_get;
	sim.gc.set = kel_gpio_set;
	girq = &sim.gc.irq;
	gpio_irq_chip_set_chip(girq, &kel_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;
	girq->init_valid_mask = kel_irq_valid_mask;
	err = gpiochip_add_data(&sim.gc, NULL);
	if (err)
		goto remove_pwm;

	sim.debugfs = debugfs_create_dir("kel-sim", NULL);
	debugfs_create_file("state", 0444, sim.debugfs, NULL, &kel_state_fops);
	debugfs_create_file("edges", 0444, sim.debugfs, NULL, &kel_edges_fops);
	debugfs_create_file("gpio", 0644, sim.debugfs, NULL, &kel_gpio_fops);

	pr_info("kel-sim: ptp%d, pwmchip%d, gpiochip%d (lines %d-%d), timer at %#x\n",
		sim.ptp ? ptp_clock_index(sim.ptp) : -1, sim.pwm.base, sim.gc.base, sim.gc.base,
		sim.gc.base + KEL_GPIO_LINES - 1, KEL_TIMER_BASE);
	if (clock_delay_ms != 0)
		schedule_delayed_work(&kel_clock_work, msecs_to_jiffies(clock_delay_ms));
	return 0;

remove_pwm:
	pwmchip_remove(&sim.pwm);
	kel_output_stop();
unregister_clock:
	if (sim.ptp)
		ptp_clock_unregister(sim.ptp);
unregister_device:
	platform_device_unregister(sim.pdev);
unmap:
	iounmap(sim.timer);
	return err;
}

static void __exit kel_sim_exit(void)
{
	/* No more drives from tests, then no interrupt left in flight. */
	debugfs_remove_recursive(sim.debugfs);
	irq_work_sync(&sim.irq_work);
	gpiochip_remove(&sim.gc);
	pwmchip_remove(&sim.pwm);
	kel_output_stop();
	cancel_delayed_work_sync(&kel_clock_work);
	if (sim.ptp)
		ptp_clock_unregister(sim.ptp);
	platform_device_unregister(sim.pdev);
	iounmap(sim.timer);
}

module_init(kel_sim_init);
module_exit(kel_sim_exit);

MODULE_DESCRIPTION("Simulated PTP clock, PWM timer and GPIO lines of the kel controller, for the virtual board");
MODULE_LICENSE("GPL");
