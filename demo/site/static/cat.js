// The desktop cat, drawn by the page itself: an inline SVG in a 100 × 100 box whose
// bottom edge is the ground. CorvellaCat.create(container) gives
// { setPose(pose, facing, cycleMs), destroy() }; pose is one of the poses below, facing
// "left" or "right", cycleMs the length of one walk cycle (532 ms unless told).
(function () {
  'use strict';

  var NS = 'http://www.w3.org/2000/svg';
  var POSES = ['sit', 'look', 'walk', 'fall', 'land', 'sleep', 'wake', 'held'];

  // A thick outlined stroke (tails, legs): the dark line under the fur.
  function limb(d, extra) {
    return '<path class="cat-limb-line ' + (extra || '') + '" d="' + d + '"/>' +
      '<path class="cat-limb-fur ' + (extra || '') + '" d="' + d + '"/>';
  }

  function ears(perked) {
    var lift = perked ? -3 : 0;
    return '<path class="cat-fur cat-line" d="M29 33 L27 ' + (11 + lift) + ' Q28 ' + (9 + lift) +
      ' 30 ' + (10 + lift) + ' L46 24 Z"/>' +
      '<path class="cat-fur cat-line" d="M71 33 L73 ' + (11 + lift) + ' Q72 ' + (9 + lift) +
      ' 70 ' + (10 + lift) + ' L54 24 Z"/>' +
      '<path class="cat-ear-in" d="M31.5 28 L30.5 ' + (15 + lift) + ' L41 24 Z"/>' +
      '<path class="cat-ear-in" d="M68.5 28 L69.5 ' + (15 + lift) + ' L59 24 Z"/>';
  }

  // Eyes: "open", "wide" (round, surprised), "up" (looking up, sparkling), "closed"
  // (asleep), "squint" (> <), "sleepy" (half open).
  function eyes(kind) {
    switch (kind) {
      case 'wide':
        return '<circle class="cat-eye-white cat-line-thin" cx="41" cy="39" r="5.2"/>' +
          '<circle class="cat-eye-white cat-line-thin" cx="59" cy="39" r="5.2"/>' +
          '<circle class="cat-eye" cx="41" cy="39" r="2.2"/>' +
          '<circle class="cat-eye" cx="59" cy="39" r="2.2"/>';
      case 'up':
        return '<ellipse class="cat-eye" cx="41" cy="37.5" rx="4.3" ry="5.4"/>' +
          '<ellipse class="cat-eye" cx="59" cy="37.5" rx="4.3" ry="5.4"/>' +
          '<circle class="cat-shine" cx="42.4" cy="35.2" r="1.7"/>' +
          '<circle class="cat-shine" cx="60.4" cy="35.2" r="1.7"/>' +
          '<circle class="cat-shine" cx="39.8" cy="39.8" r="0.8"/>' +
          '<circle class="cat-shine" cx="57.8" cy="39.8" r="0.8"/>';
      case 'closed':
        return '<path class="cat-stroke" d="M36.5 40 Q41 44 45.5 40"/>' +
          '<path class="cat-stroke" d="M54.5 40 Q59 44 63.5 40"/>';
      case 'squint':
        return '<path class="cat-stroke" d="M37 36 L44 39.5 L37 43"/>' +
          '<path class="cat-stroke" d="M63 36 L56 39.5 L63 43"/>';
      case 'sleepy':
        return '<path class="cat-eye" d="M37 39.5 Q41 37.5 45 39.5 Q41 43.5 37 39.5 Z"/>' +
          '<path class="cat-eye" d="M55 39.5 Q59 37.5 63 39.5 Q59 43.5 55 39.5 Z"/>' +
          '<path class="cat-stroke" d="M36.5 38.6 Q41 36.4 45.5 38.6"/>' +
          '<path class="cat-stroke" d="M54.5 38.6 Q59 36.4 63.5 38.6"/>';
      default:
        return '<ellipse class="cat-eye" cx="41" cy="39" rx="3.6" ry="4.6"/>' +
          '<ellipse class="cat-eye" cx="59" cy="39" rx="3.6" ry="4.6"/>' +
          '<circle class="cat-shine" cx="42.3" cy="37.2" r="1.4"/>' +
          '<circle class="cat-shine" cx="60.3" cy="37.2" r="1.4"/>';
    }
  }

  // Mouth: "smile" (a little w), "o" (surprised), "yawn" (wide open).
  function mouth(kind) {
    if (kind === 'o') return '<ellipse class="cat-mouth" cx="50" cy="50.5" rx="2.2" ry="2.6"/>';
    if (kind === 'yawn') {
      return '<path class="cat-mouth cat-line-thin" d="M45 48.5 Q50 46.5 55 48.5 Q55 56 50 56 Q45 56 45 48.5 Z"/>' +
        '<ellipse class="cat-tongue" cx="50" cy="54" rx="2.8" ry="1.6"/>';
    }
    return '<path class="cat-stroke-thin" d="M50 47.6 Q48.5 50.6 45.6 49.4"/>' +
      '<path class="cat-stroke-thin" d="M50 47.6 Q51.5 50.6 54.4 49.4"/>';
  }

  // The face-on head, centred on (50, 40).
  function head(opts) {
    opts = opts || {};
    return ears(opts.perked) +
      '<ellipse class="cat-fur cat-line" cx="50" cy="40" rx="24" ry="19.5"/>' +
      '<path class="cat-stripe" d="M50 21.5 V27.5 M44 22.5 L45.2 27.4 M56 22.5 L54.8 27.4"/>' +
      '<path class="cat-stripe" d="M26.6 38 H31.5 M27 43 H31.8 M73.4 38 H68.5 M73 43 H68.2"/>' +
      '<ellipse class="cat-cream" cx="50" cy="47.5" rx="10.5" ry="6.8"/>' +
      '<ellipse class="cat-blush" cx="34.5" cy="46" rx="4" ry="2.3"/>' +
      '<ellipse class="cat-blush" cx="65.5" cy="46" rx="4" ry="2.3"/>' +
      eyes(opts.eyes) +
      '<path class="cat-nose" d="M47.4 44.2 H52.6 Q52.6 45.2 50 47.4 Q47.4 45.2 47.4 44.2 Z"/>' +
      mouth(opts.mouth) +
      '<path class="cat-whisker" d="M37 46.5 L24 44.5 M37 49 L24.5 50.5 M63 46.5 L76 44.5 M63 49 L75.5 50.5"/>';
  }

  // Sitting, face on: body, tail curled round to the front, front paws.
  function sittingBody(raisedPaw) {
    return '<g class="cat-tail-sit">' + limb('M66 90 C84 94 93 82 86 68') + '</g>' +
      '<path class="cat-fur cat-line" d="M50 50 C31 50 27 70 28.5 84 C29.5 92.5 36 96 50 96 C64 96 70.5 92.5 71.5 84 C73 70 69 50 50 50 Z"/>' +
      '<path class="cat-stripe" d="M30.5 68 Q35 69.5 37.5 66 M29.5 76 Q34 77.5 36.5 74 M69.5 68 Q65 69.5 62.5 66 M70.5 76 Q66 77.5 63.5 74"/>' +
      '<ellipse class="cat-cream" cx="50" cy="79" rx="11.5" ry="14"/>' +
      '<ellipse class="cat-cream cat-line" cx="42" cy="93" rx="7" ry="4.5"/>' +
      (raisedPaw ?
        '<g class="cat-paw-wave"><path class="cat-fur cat-line" d="M53.5 74 Q56 60 63 53.5 Q70.5 51.5 71.5 57.5 Q67.5 65 65 77 Z"/>' +
          '<ellipse class="cat-cream cat-line" cx="67.5" cy="53.5" rx="5.2" ry="4.2"/>' +
          '<path class="cat-stroke-thin" d="M65.5 51 V53.5 M69.5 51 V53.5"/></g>' :
        '<ellipse class="cat-cream cat-line" cx="58" cy="93" rx="7" ry="4.5"/>') +
      '<path class="cat-stroke-thin" d="M40 91 V94 M44 91 V94' + (raisedPaw ? '' : ' M56 91 V94 M60 91 V94') + '"/>';
  }

  function sit() {
    return '<g class="cat-flip"><g class="cat-breathe">' + sittingBody(false) +
      '<g class="cat-head">' + head({}) + '</g></g></g>';
  }

  function look() {
    return '<g class="cat-flip">' + sittingBody(false) +
      '<g class="cat-head cat-head-look">' + head({ eyes: 'up', perked: true }) + '</g>' +
      '<path class="cat-notice" d="M80 16 L84 10 M86 22 L93 20 M74 12 L75 5"/></g>';
  }

  function wake() {
    return '<g class="cat-flip"><g class="cat-stretch">' + sittingBody(true) +
      '<g class="cat-head">' + head({ eyes: 'sleepy', mouth: 'yawn' }) + '</g></g></g>';
  }

  function land() {
    return '<g class="cat-flip"><g class="cat-squash">' + sittingBody(false) +
      '<g class="cat-head">' + head({ eyes: 'squint', mouth: 'smile' }) + '</g></g></g>' +
      '<g class="cat-dust"><circle cx="18" cy="93" r="4"/><circle cx="11" cy="90" r="2.6"/>' +
      '<circle cx="82" cy="93" r="4"/><circle cx="89" cy="90" r="2.6"/></g>';
  }

  // Side on, walking to the right; the legs swing round the hip and the shoulder.
  function walk() {
    function leg(cls, x) {
      return '<g class="cat-leg ' + cls + '">' +
        limb('M' + x + ' 72 L' + x + ' 91', 'cat-leg-stroke') +
        '<ellipse class="cat-cream cat-line" cx="' + (x + 1.5) + '" cy="93" rx="4.6" ry="3"/></g>';
    }
    return '<g class="cat-flip"><g class="cat-bob">' +
      '<g class="cat-far">' + leg('cat-leg-back-far', 33) + leg('cat-leg-front-far', 61) + '</g>' +
      '<g class="cat-tail-walk">' + limb('M25 66 C12 62 9 46 17 35') + '</g>' +
      '<ellipse class="cat-fur cat-line" cx="45" cy="69" rx="25" ry="14"/>' +
      '<path class="cat-stripe" d="M36 56 Q38 61 35 65 M44 55.5 Q46 60.5 43 64.5 M52 56 Q54 61 51 65"/>' +
      '<ellipse class="cat-cream" cx="47" cy="77" rx="15" ry="5.5"/>' +
      leg('cat-leg-back', 29) + leg('cat-leg-front', 57) +
      '<g class="cat-head-walk">' +
      '<path class="cat-fur cat-line" d="M60 40 L58 24 Q59 22 61 23 L70 33 Z"/>' +
      '<path class="cat-fur cat-line" d="M74 36 L81 22 Q83 21 83.5 23 L84 39 Z"/>' +
      '<path class="cat-ear-in" d="M61.5 36 L60.6 27 L66.5 33 Z"/>' +
      '<path class="cat-ear-in" d="M77 35 L81.4 26.5 L81.8 37 Z"/>' +
      '<ellipse class="cat-fur cat-line" cx="71" cy="50" rx="17" ry="15"/>' +
      '<path class="cat-stripe" d="M68 36 L69 40.5 M73 35.6 L73 40.2"/>' +
      '<ellipse class="cat-cream" cx="78.5" cy="56" rx="8" ry="5.4"/>' +
      '<ellipse class="cat-blush" cx="66" cy="55" rx="3.2" ry="2"/>' +
      '<ellipse class="cat-eye" cx="71" cy="48.5" rx="2.9" ry="3.8"/>' +
      '<ellipse class="cat-eye" cx="81.5" cy="48.5" rx="2.6" ry="3.6"/>' +
      '<circle class="cat-shine" cx="72.1" cy="47.1" r="1.1"/>' +
      '<circle class="cat-shine" cx="82.4" cy="47.1" r="1"/>' +
      '<path class="cat-nose" d="M84.5 52.5 H88.5 Q88.4 53.6 86.5 55.2 Q84.6 53.6 84.5 52.5 Z"/>' +
      '<path class="cat-stroke-thin" d="M86.5 55.2 Q85.6 57.8 83 57 M86.5 55.2 Q87.6 57.8 90 57"/>' +
      '<path class="cat-whisker" d="M88 56 L98 54 M88 58 L97.5 59.5"/>' +
      '</g></g></g>';
  }

  // Dropping: paws spread, ears and tail blown up, eyes wide.
  function fall() {
    return '<g class="cat-flip"><g class="cat-wobble">' +
      '<path class="cat-speed" d="M22 6 V18 M32 2 V12 M68 2 V12 M78 6 V18"/>' +
      '<g class="cat-tail-fall">' + limb('M58 80 C70 86 82 78 84 64') + '</g>' +
      limb('M37 56 L19 42') + limb('M63 56 L81 42') +
      limb('M41 80 L27 92') + limb('M59 80 L73 92') +
      '<circle class="cat-cream cat-line" cx="18" cy="41" r="4.4"/>' +
      '<circle class="cat-cream cat-line" cx="82" cy="41" r="4.4"/>' +
      '<circle class="cat-cream cat-line" cx="26" cy="93" r="4.4"/>' +
      '<circle class="cat-cream cat-line" cx="74" cy="93" r="4.4"/>' +
      '<ellipse class="cat-fur cat-line" cx="50" cy="68" rx="17" ry="20"/>' +
      '<ellipse class="cat-cream" cx="50" cy="71" rx="9.5" ry="13"/>' +
      '<g class="cat-head">' + head({ eyes: 'wide', mouth: 'o', perked: true }) + '</g>' +
      '</g></g>';
  }

  // Curled up asleep: a round loaf, head on the paws, tail wrapped round the front.
  function sleep() {
    return '<g class="cat-flip"><g class="cat-breathe-slow">' +
      '<path class="cat-fur cat-line" d="M20 90 C16 72 36 60 56 61 C77 62 90 72 88 85 C87 93 80 96 62 96 H30 C24 96 21 94 20 90 Z"/>' +
      '<path class="cat-stripe" d="M56 63 Q58 68 55 72 M66 64.5 Q68 69.5 65 73.5 M75 68 Q77 72.5 74 76"/>' +
      limb('M85 86 C88 96 70 97 52 95.5') +
      '<g transform="translate(-15 36) scale(0.78)">' +
      '<path class="cat-fur cat-line" d="M29 33 L25 14 Q26 12 28 13 L46 24 Z"/>' +
      '<path class="cat-fur cat-line" d="M71 33 L75 14 Q74 12 72 13 L54 24 Z"/>' +
      '<path class="cat-ear-in" d="M31.5 28 L28.8 18 L41 24 Z"/>' +
      '<path class="cat-ear-in" d="M68.5 28 L71.2 18 L59 24 Z"/>' +
      '<ellipse class="cat-fur cat-line" cx="50" cy="40" rx="24" ry="19"/>' +
      '<path class="cat-stripe" d="M50 21.5 V27.5 M44 22.5 L45.2 27.4 M56 22.5 L54.8 27.4"/>' +
      '<ellipse class="cat-cream" cx="50" cy="47.5" rx="10.5" ry="6.8"/>' +
      '<ellipse class="cat-blush" cx="34.5" cy="46" rx="4" ry="2.3"/>' +
      '<ellipse class="cat-blush" cx="65.5" cy="46" rx="4" ry="2.3"/>' +
      eyes('closed') +
      '<path class="cat-nose" d="M47.4 44.2 H52.6 Q52.6 45.2 50 47.4 Q47.4 45.2 47.4 44.2 Z"/>' +
      mouth('smile') +
      '</g>' +
      '<ellipse class="cat-cream cat-line" cx="40" cy="92" rx="8" ry="4"/>' +
      '</g></g>' +
      '<g class="cat-z"><text x="70" y="40">z</text><text x="80" y="28">z</text><text x="89" y="15">Z</text></g>';
  }

  // Lifted by the scruff: hanging long and limp, legs dangling, tail down, swinging a
  // little under the hand.
  function held() {
    return '<g class="cat-flip"><g class="cat-swing"><g transform="translate(0 -5)">' +
      '<path class="cat-swing-mark" d="M24 40 Q20 50 24 60 M76 40 Q80 50 76 60"/>' +
      '<g class="cat-tail-held">' + limb('M50 86 C49 93 52 97 57 96') + '</g>' +
      limb('M44.5 84 L42 91') + limb('M55.5 84 L58 91') +
      '<ellipse class="cat-cream cat-line" cx="41.5" cy="93" rx="4" ry="3"/>' +
      '<ellipse class="cat-cream cat-line" cx="58.5" cy="93" rx="4" ry="3"/>' +
      '<ellipse class="cat-fur cat-line" cx="50" cy="64" rx="14.5" ry="24"/>' +
      '<path class="cat-stripe" d="M36 64 Q40 65 41.5 62 M36.5 72 Q40.5 73 42 70 M64 64 Q60 65 58.5 62 M63.5 72 Q59.5 73 58 70"/>' +
      '<ellipse class="cat-cream" cx="50" cy="70" rx="7.5" ry="14"/>' +
      limb('M43.5 53 L43 62') + limb('M56.5 53 L57 62') +
      '<ellipse class="cat-cream cat-line" cx="43" cy="64" rx="3.8" ry="3.2"/>' +
      '<ellipse class="cat-cream cat-line" cx="57" cy="64" rx="3.8" ry="3.2"/>' +
      '<g class="cat-head" transform="translate(4 -7) scale(0.92)">' +
      head({ eyes: 'open', mouth: 'smile' }) + '</g>' +
      '<ellipse class="cat-hand cat-line-thin" cx="45.5" cy="10" rx="4.2" ry="3.2"/>' +
      '<ellipse class="cat-hand cat-line-thin" cx="54.5" cy="10" rx="4.2" ry="3.2"/>' +
      '</g></g></g>';
  }

  var DRAW = { sit: sit, look: look, walk: walk, fall: fall, land: land, sleep: sleep, wake: wake, held: held };

  // ------------------------------------------------------------------ motion
  // Each pose moves as a few drawn key poses held and then switched on a timer (a
  // cartoon's rate: 3 to 12 drawings a second), never as a continuous tween: the page is
  // drawn only when a key pose changes, and every frame the page draws costs the shell a
  // frame as well. A track is one custom property read by cat.css and its values, one per
  // step; tracks of one pose have steps that are whole multiples of the shortest, so
  // their switches fall on the same frames. "once" plays through and holds the last
  // value; "still" is the value shown when motion is reduced.
  function rot(d) { return d ? 'rotate(' + d + 'deg)' : 'none'; }
  function scale(x, y) { return x === 1 && y === 1 ? 'none' : 'scale(' + x + ', ' + y + ')'; }
  function mapped(values, f) { return values.map(f); }
  function repeat(value, n) { var out = []; for (var i = 0; i < n; i++) out.push(value); return out; }

  var BREATH = [[1, 1], [1.004, 1.008], [1.01, 1.02], [1.014, 1.028], [1.015, 1.03],
    [1.014, 1.028], [1.01, 1.02], [1.004, 1.008]];
  var SLOW_BREATH = [[1, 1], [1.001, 1.002], [1.004, 1.008], [1.0075, 1.015], [1.011, 1.022],
    [1.014, 1.028], [1.015, 1.03], [1.014, 1.028], [1.011, 1.022], [1.0075, 1.015],
    [1.004, 1.008], [1.001, 1.002]];
  // A z rising and fading: opacity, then the drift in x and y.
  var Z = [[0, 0, 4], [0.5, 0.4, 2.9], [0.9, 0.9, 1.8], [1, 1.3, 0.7], [0.85, 1.8, -0.4],
    [0.7, 2.2, -1.6], [0.5, 2.7, -2.7], [0.3, 3.1, -3.8], [0.15, 3.6, -4.9]];
  function zTrack(n, lag) {
    var seq = Z.slice(Z.length - lag).concat(Z.slice(0, Z.length - lag));
    return [
      { prop: '--cat-z' + n + '-fade', step: 1, still: '1', values: mapped(seq, function (z) { return String(z[0]); }) },
      { prop: '--cat-z' + n, step: 1, still: 'none',
        values: mapped(seq, function (z) { return 'translate(' + z[1] + 'px, ' + z[2] + 'px)'; }) }
    ];
  }
  var LEG = [22, 11, -11, -22, -11, 11];

  // unit: the shortest step in ms (a function of the walk cycle for the walk).
  var MOTION = {
    sit: { unit: function () { return 400 / 3; }, tracks: [
      { prop: '--cat-body', step: 3, values: mapped(BREATH, function (b) { return scale(b[0], b[1]); }) },
      { prop: '--cat-tail', step: 1, values: repeat('none', 30).concat(
        [rot(-5), rot(-12), rot(-9), rot(-2), rot(4), rot(1.5)]) }
    ] },
    look: { unit: function () { return 150; }, tracks: [
      { prop: '--cat-mark', step: 1, still: '1', values: ['0', '0.55', '1', '1', '1', '0.6', '0.25', '0'] }
    ] },
    walk: { unit: function (cycle) { return cycle / 6; }, tracks: [
      { prop: '--cat-leg-a', step: 1, values: mapped(LEG, rot) },
      { prop: '--cat-leg-b', step: 1, values: mapped(LEG.slice(3).concat(LEG.slice(0, 3)), rot) },
      { prop: '--cat-body', step: 1, values: ['none', 'translateY(-1.4px)', 'translateY(-1.4px)',
        'none', 'translateY(-1.4px)', 'translateY(-1.4px)'] },
      { prop: '--cat-tail', step: 1, values: [rot(0), rot(-2.5), rot(-6.5), rot(-9), rot(-6.5), rot(-2.5)] },
      { prop: '--cat-head', step: 1, values: [rot(0), rot(1.5), rot(1.5), rot(0), rot(-1.5), rot(-1.5)] }
    ] },
    fall: { unit: function () { return 84; }, tracks: [
      { prop: '--cat-body', step: 1, values: [rot(-3), rot(0), rot(3), rot(0)] },
      { prop: '--cat-tail', step: 1, values: [rot(0), rot(-5), rot(-9), rot(-5)] }
    ] },
    land: { unit: function () { return 84; }, once: true, tracks: [
      { prop: '--cat-body', step: 1, values: [scale(1.18, 0.76), scale(1.06, 0.92), scale(0.96, 1.05),
        scale(0.98, 1.02), 'none'] },
      { prop: '--cat-dust', step: 1, values: ['scale(0.6)', 'scale(0.85)', 'scale(1.1)', 'scale(1.35)', 'scale(1.6)'] },
      { prop: '--cat-dust-fade', step: 1, values: ['0.9', '0.7', '0.5', '0.3', '0'] }
    ] },
    sleep: { unit: function () { return 1000 / 3; }, tracks: [
      { prop: '--cat-body', step: 1, values: mapped(SLOW_BREATH, function (b) { return scale(b[0], b[1]); }) }
    ].concat(zTrack(1, 0), zTrack(2, 3), zTrack(3, 6)) },
    wake: { unit: function () { return 90; }, once: true, tracks: [
      { prop: '--cat-body', step: 1, values: [scale(1.06, 0.9), scale(1.02, 0.97), scale(0.98, 1.03),
        scale(0.97, 1.06), 'none'] },
      { prop: '--cat-paw', step: 1, values: [rot(20), rot(14), rot(8), rot(3), 'none'] }
    ] },
    held: { unit: function () { return 280; }, tracks: [
      { prop: '--cat-body', step: 1, values: mapped([-5, -3.5, -1, 1.5, 3.8, 5, 3.8, 1.5, -1, -3.5], rot) },
      { prop: '--cat-tail', step: 1, values: mapped([0, -1, -3, -6, -8, -9, -8, -6, -3, -1], rot) }
    ] }
  };

  // Every custom property any pose sets, so that a new pose starts from its rest.
  var PROPS = [];
  Object.keys(MOTION).forEach(function (pose) {
    MOTION[pose].tracks.forEach(function (t) { if (PROPS.indexOf(t.prop) < 0) PROPS.push(t.prop); });
  });

  // Plays one pose's motion on an element; stop() leaves the last drawing standing.
  function play(el, motion, cycleMs, reduced) {
    var unit = motion.unit(cycleMs);
    var tracks = motion.tracks;
    var shown = {};
    var timer = 0;
    var start = performance.now();
    var length = 0; // in units: a "once" motion ends after its longest track
    tracks.forEach(function (t) { length = Math.max(length, t.values.length * t.step); });

    function set(prop, value) {
      if (shown[prop] === value) return;
      shown[prop] = value;
      el.style.setProperty(prop, value);
    }
    function valueAt(t, u) {
      var i = Math.floor(u / t.step);
      if (motion.once) return t.values[Math.min(i, t.values.length - 1)];
      return t.values[i % t.values.length];
    }
    function differs(u) {
      for (var k = 0; k < tracks.length; k++) {
        if (valueAt(tracks[k], u) !== shown[tracks[k].prop]) return true;
      }
      return false;
    }
    // due: the step this wake-up was set for; a timer may fire a hair early against
    // the floating-point step times, and must not then wait for the same step again.
    function tick(due) {
      timer = 0;
      var u = Math.max(due, Math.floor((performance.now() - start) / unit));
      tracks.forEach(function (t) { set(t.prop, valueAt(t, u)); });
      if (motion.once && u >= length - 1) return;
      // Sleep through the steps at which nothing would change.
      var next = u + 1;
      var limit = u + length;
      while (next < limit && !differs(next)) next++;
      if (motion.once && next >= length) return;
      timer = setTimeout(tick, Math.max(0, start + next * unit - performance.now()), next);
    }

    PROPS.forEach(function (p) { el.style.removeProperty(p); });
    if (reduced) {
      tracks.forEach(function (t) {
        set(t.prop, t.still !== undefined ? t.still : t.values[motion.once ? t.values.length - 1 : 0]);
      });
    } else {
      tick(0);
    }
    return function stop() {
      if (timer) clearTimeout(timer);
      timer = 0;
    };
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function create(container) {
    var root = document.createElement('div');
    root.className = 'cvl-cat';
    var svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 100 100');
    svg.setAttribute('class', 'cvl-cat-svg');
    svg.setAttribute('aria-hidden', 'true');
    root.appendChild(svg);
    container.appendChild(root);
    var current = '';
    var cycle = 532;
    var stop = null;

    function move() {
      if (stop) stop();
      stop = null;
      // Nothing moves while nobody can see it; it starts again when shown.
      if (!current || document.hidden) return;
      stop = play(root, MOTION[current], cycle, reducedMotion());
    }

    function setPose(pose, facing, cycleMs) {
      if (!Object.prototype.hasOwnProperty.call(DRAW, pose)) pose = 'sit';
      facing = facing === 'left' ? 'left' : 'right';
      var ms = Number(cycleMs);
      var newCycle = ms > 0 && ms < 10000 ? ms : cycle;
      root.className = 'cvl-cat cvl-cat--' + pose + ' cvl-cat--' + facing;
      if (pose !== current) {
        // A new drawing also starts the pose's one-off motions (landing, waking) again.
        svg.innerHTML = DRAW[pose]();
        current = pose;
        cycle = newCycle;
        move();
      } else if (newCycle !== cycle) {
        cycle = newCycle;
        if (pose === 'walk') move();
      }
    }

    var motionQuery = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    document.addEventListener('visibilitychange', move);
    if (motionQuery && motionQuery.addEventListener) motionQuery.addEventListener('change', move);

    setPose('sit', 'right');
    return {
      setPose: setPose,
      destroy: function () {
        if (stop) stop();
        stop = null;
        current = '';
        document.removeEventListener('visibilitychange', move);
        if (motionQuery && motionQuery.removeEventListener) motionQuery.removeEventListener('change', move);
        if (root.parentNode) root.parentNode.removeChild(root);
      }
    };
  }

  window.CorvellaCat = { poses: POSES.slice(), create: create };
})();
