<?php
file_put_contents($cacheFile, $_POST['note']);
