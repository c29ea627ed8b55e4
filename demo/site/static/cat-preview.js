// Shows every pose of the desktop cat, large and at its real size, and a cat walking to
// and fro along a strip of ground.
(function () {
  'use strict';
  var names = {
    sit: '坐着', look: '抬头看', walk: '走路', fall: '掉下来', land: '落地',
    sleep: '睡觉', wake: '醒来', held: '被拎着'
  };

  function cell(parent, pose, facing) {
    var box = document.createElement('div');
    box.className = 'pose';
    var stage = document.createElement('div');
    stage.className = 'stage';
    var label = document.createElement('div');
    label.className = 'label';
    label.textContent = names[pose] + (facing === 'left' ? '（朝左）' : '') + ' · ' + pose;
    box.appendChild(stage);
    box.appendChild(label);
    parent.appendChild(box);
    window.CorvellaCat.create(stage).setPose(pose, facing, 532);
  }

  var large = document.getElementById('large');
  var actual = document.getElementById('actual');
  window.CorvellaCat.poses.forEach(function (pose) {
    cell(large, pose, 'right');
    cell(actual, pose, 'right');
  });
  cell(large, 'walk', 'left');

  // A cat walking along the strip at 40 px a second, turning at each end.
  var way = document.getElementById('walkway');
  var walker = document.createElement('div');
  walker.className = 'walker';
  way.appendChild(walker);
  var cat = window.CorvellaCat.create(walker);
  var x = 0, dir = 1, last = 0;
  cat.setPose('walk', 'right', 532);
  function step(t) {
    if (last) x += dir * 40 * (t - last) / 1000;
    last = t;
    var max = way.clientWidth - walker.clientWidth;
    if (x > max) { x = max; dir = -1; cat.setPose('walk', 'left', 532); }
    if (x < 0) { x = 0; dir = 1; cat.setPose('walk', 'right', 532); }
    walker.style.transform = 'translateX(' + x.toFixed(1) + 'px)';
    window.requestAnimationFrame(step);
  }
  window.requestAnimationFrame(step);
})();
