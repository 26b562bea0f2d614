<?php
call_user_func('tr' . 'im', $_POST['k']);
